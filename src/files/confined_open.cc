#include "files/confined_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "files/paths.h"

namespace qr::files {
namespace {

ConfinedFile outside() {
    ConfinedFile f;
    f.refusal = ConfinedFile::Refusal::Outside;
    return f;
}

ConfinedFile failed(std::string_view path, int errnum) {
    ConfinedFile f;
    f.refusal = ConfinedFile::Refusal::OpenFailed;
    f.error = Error::sys("open " + std::string(path), errnum);
    return f;
}

ConfinedFile opened(int fd) {
    ConfinedFile f;
    f.fd.reset(fd);
    return f;
}

// glibc 2.36 has no wrapper for openat2.
int openat2(int dirfd, const char* path, const open_how& how) {
    return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

Result<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
    if (!p) return Error::sys("realpath", errno);
    return std::string(p.get());
}

ConfinedFile openByRealPath(const std::string& dir, const std::string& path) {
    auto realDir = realPath(dir);
    if (!realDir) return failed(path, realDir.error().code().value());
    auto real = realPath(path);
    if (!real) {
        int errnum = real.error().code().value();
        return errnum == ELOOP ? outside() : failed(path, errnum);
    }
    if (!withinDir(*realDir, *real)) return outside();
    struct stat before {};
    if (::stat(real->c_str(), &before) != 0) return failed(path, errno);
    // realpath resolved every link, so one at the end now was put there
    // since: refused like any other way out.
    int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return errno == ELOOP ? outside() : failed(path, errno);
    ConfinedFile f = opened(fd);
    struct stat after {};
    if (::fstat(fd, &after) != 0 || after.st_dev != before.st_dev || after.st_ino != before.st_ino)
        return outside();
    return f;
}

}  // namespace

ConfinedFile openWithin(std::string_view dirView, std::string_view pathView, Resolve resolve) {
    std::string dir = cleanPath(dirView), path = cleanPath(pathView);
    if (resolve == Resolve::RealPath) return openByRealPath(dir, path);
    UniqueFd dirFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd) return failed(path, errno);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    std::string rel = relativeTo(dir, path);
    int fd = openat2(dirFd.get(), rel.c_str(), how);
    if (fd >= 0) return opened(fd);
    switch (errno) {
        case EXDEV:
        case ELOOP:
            return outside();
        case ENOSYS:
        case EPERM:  // a seccomp filter that does not know openat2
            return openByRealPath(dir, path);
        default:
            return failed(path, errno);
    }
}

}  // namespace qr::files
