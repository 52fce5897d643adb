// An upload being received: a hidden file of a unique name in the receive
// directory that takes the final name only when it is whole, so a failed
// or abandoned upload never touches a file already there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace qr::files {

// The hidden names start with this; nothing else in the receive directory
// does, unless a viewer sent such a name.
inline constexpr std::string_view kPartPrefix = ".qr-upload-";

class PartFile {
  public:
    PartFile() = default;
    // Closes and removes the file unless commit() succeeded.
    ~PartFile() { discard(); }
    PartFile(PartFile&& o) noexcept;
    PartFile& operator=(PartFile&& o) noexcept;
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;

    // Creates ".qr-upload-<random>" in the directory of `finalPath` for
    // reading and writing with `mode` (before the umask), O_EXCL |
    // O_NOFOLLOW | O_CLOEXEC: a name taken or a link planted there is never
    // opened, another is drawn.
    static Result<PartFile> create(const std::string& finalPath, unsigned mode);

    explicit operator bool() const { return static_cast<bool>(fd_); }
    // The hidden name while the file is open.
    const std::string& path() const { return path_; }

    // Writes all of `bytes`. Error texts name the final path; code() is the
    // errno (ENOSPC, EFBIG, ...).
    Error write(std::string_view bytes);
    // fsync, close, then rename over the final path (replacing a file or a
    // link there, never following it) and fsync the directory. On failure
    // the part file is removed and the final name left as it was.
    Error commit();
    // Closes and removes the file now; nothing when there is none.
    void discard();

  private:
    PartFile(UniqueFd fd, std::string path, std::string finalPath)
        : fd_(std::move(fd)), path_(std::move(path)), final_(std::move(finalPath)) {}
    UniqueFd fd_;
    std::string path_;
    std::string final_;
};

}  // namespace qr::files
