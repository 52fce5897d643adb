#include "identity/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/log.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "identity/state_dir.h"

namespace qr::identity {
namespace {

using Fd = UniqueFd;

std::string errnoText(int err) { return std::strerror(err); }

const char* kindName(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// What reading a value file found.
struct Read {
    enum class Kind { Missing, Content, Refused } kind = Kind::Missing;
    std::string content;  // Content
    mode_t mode = 0;      // Content: the file's mode bits
    std::string reason;   // Refused
};

Read refused(std::string reason) {
    Read r;
    r.kind = Read::Kind::Refused;
    r.reason = std::move(reason);
    return r;
}

// Never follows a link in the last component, never blocks on a FIFO or a
// device, never reads more than kMaxValueBytes + 1 bytes.
Read readValue(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        int err = errno;
        // A missing file, or a missing or non-directory parent: nothing to
        // read, and the directory is dealt with when the value is stored.
        if (err == ENOENT || err == ENOTDIR) return Read{};
        if (err == ELOOP) return refused("is a symbolic link, not a regular file");
        return refused(errnoText(err));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(errnoText(errno));
    if (!S_ISREG(st.st_mode))
        return refused(std::string("is ") + kindName(st.st_mode) + ", not a regular file");
    Read r;
    r.kind = Read::Kind::Content;
    r.mode = st.st_mode & 07777;
    char buf[kMaxValueBytes + 1];
    size_t got = 0;
    while (got < sizeof buf) {
        ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(errnoText(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    if (got > kMaxValueBytes)
        return refused("is longer than " + std::to_string(kMaxValueBytes) + " bytes");
    r.content.assign(buf, got);
    return r;
}

// Why a value could not be stored, or nothing when it was.
struct WriteFailure {
    enum class Where { None, Directory, File } where = Where::None;
    std::string reason;
};

WriteFailure writeAll(int fd, std::string_view rest) {
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {WriteFailure::Where::File, n < 0 ? errnoText(errno) : "short write"};
        rest.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

// A new file is created, never reached through a link; an existing one is
// overwritten only when it is a regular file itself.
WriteFailure writeValue(const std::string& path, const std::string& value) {
    Fd fresh(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fresh) return writeAll(fresh.get(), value);
    if (errno != EEXIST) return {WriteFailure::Where::Directory, errnoText(errno)};
    Fd old(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!old) return {WriteFailure::Where::File, errnoText(errno)};
    struct stat st {};
    if (::fstat(old.get(), &st) != 0) return {WriteFailure::Where::File, errnoText(errno)};
    if (!S_ISREG(st.st_mode)) return {WriteFailure::Where::File, "not a regular file"};
    if (::ftruncate(old.get(), 0) != 0) return {WriteFailure::Where::File, errnoText(errno)};
    return writeAll(old.get(), value);
}

// The directory warning is given once per directory and process, however
// many values live there.
void warnDirectoryOnce(const std::string& dir) {
    static std::mutex warnedMutex;
    static std::set<std::string> warned;
    {
        std::lock_guard lock(warnedMutex);
        if (!warned.insert(dir).second) return;
    }
    log::printf(
        "warning: state directory {} is not writable: the device ID and password change at every "
        "start",
        text::logSafe(dir));
}

}  // namespace

std::string loadOrCreate(const std::string& dir, const std::string& file,
                         const std::function<std::string()>& generate) {
    const std::string path = dir + "/" + file;
    Read r = readValue(path);
    if (r.kind == Read::Kind::Content) {
        std::string_view trimmed = text::trimSpace(r.content);
        if (!trimmed.empty()) {
            if (r.mode & 077)
                log::printf("warning: {} is readable by others (mode {:04o})", text::logSafe(path),
                            static_cast<unsigned>(r.mode));
            return std::string(trimmed);
        }
    } else if (r.kind == Read::Kind::Refused) {
        log::printf("warning: {}: {}", text::logSafe(path), r.reason);
    }
    std::string value = generate();
    if (!makeDirs(dir)) {
        warnDirectoryOnce(dir);
        return value;
    }
    WriteFailure w = writeValue(path, value);
    if (w.where == WriteFailure::Where::Directory) {
        warnDirectoryOnce(dir);
    } else if (w.where == WriteFailure::Where::File && r.kind != Read::Kind::Refused) {
        // A refused file has had its one line already.
        log::printf("warning: {}: {}", text::logSafe(path), w.reason);
    }
    return value;
}

std::string loadOrCreate(const std::string& file, const std::function<std::string()>& generate) {
    return loadOrCreate(stateDir(), file, generate);
}

}  // namespace qr::identity
