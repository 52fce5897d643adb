#include "files/part_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace qr::files {
namespace {

std::string randomHex() {
    uint64_t v = 0;
    if (::getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) {
        // Uniqueness, not secrecy, is asked for: O_EXCL catches a repeat.
        static std::atomic<uint64_t> counter{0};
        v = static_cast<uint64_t>(::getpid()) << 32 ^ ++counter;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(16, '0');
    for (size_t i = 0; i < out.size(); ++i) out[i] = hex[(v >> (4 * i)) & 15];
    return out;
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

PartFile::PartFile(PartFile&& o) noexcept
    : fd_(std::move(o.fd_)), path_(std::exchange(o.path_, {})), final_(std::move(o.final_)) {}

PartFile& PartFile::operator=(PartFile&& o) noexcept {
    if (this != &o) {
        discard();
        fd_ = std::move(o.fd_);
        path_ = std::exchange(o.path_, {});
        final_ = std::move(o.final_);
    }
    return *this;
}

Result<PartFile> PartFile::create(const std::string& finalPath, unsigned mode) {
    const std::string dir = dirOf(finalPath);
    constexpr int kTries = 16;
    int err = EEXIST;
    for (int i = 0; i < kTries && err == EEXIST; ++i) {
        std::string path = dir + "/" + std::string(kPartPrefix) + randomHex();
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(mode));
        if (fd >= 0) return PartFile(UniqueFd(fd), std::move(path), finalPath);
        err = errno;
        if (err == EINTR) err = EEXIST;  // draw again
    }
    return Error::sys("open " + dir + "/" + std::string(kPartPrefix) + "*", err);
}

Error PartFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::sys("write " + final_, errno);
        if (n == 0) return Error::sys("write " + final_, EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Error PartFile::commit() {
    Error failed;
    // The bytes reach the disk before the name does: a crash right after
    // the rename must not leave an empty or torn file under it.
    if (::fsync(fd_.get()) != 0) failed = Error::sys("fsync " + final_, errno);
    int fd = fd_.release();
    if (::close(fd) != 0 && !failed) failed = Error::sys("close " + final_, errno);
    if (!failed && ::rename(path_.c_str(), final_.c_str()) != 0)
        failed = Error::sys("rename " + final_, errno);
    if (failed) {
        ::unlink(path_.c_str());
        path_.clear();
        return failed;
    }
    path_.clear();
    // The rename itself lasts once the directory is on disk; a failure
    // here loses nothing that is not lost already.
    UniqueFd dir(::open(dirOf(final_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) (void)::fsync(dir.get());
    return {};
}

void PartFile::discard() {
    if (!fd_ && path_.empty()) return;
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace qr::files
