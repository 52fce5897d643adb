#include "capture/restore_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"

namespace qr::capture {

namespace {

constexpr size_t kMaxTokenBytes = 4096;

// Portals hand out UUIDs; anything printable without spaces passes.
bool plausible(const std::string& t) {
    return !t.empty() && t.size() <= kMaxTokenBytes &&
           std::all_of(t.begin(), t.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string dirOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string loadRestoreToken(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxTokenBytes))
        return {};
    std::string text(size_t(st.st_size), '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += size_t(n);
    }
    text.resize(got);
    auto space = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
    while (!text.empty() && space(text.back())) text.pop_back();
    text.erase(text.begin(), std::find_if_not(text.begin(), text.end(), space));
    return plausible(text) ? text : std::string();
}

Error storeRestoreToken(const std::string& path, const std::string& token) {
    if (token.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return Error::sys("remove " + path, errno);
        return {};
    }
    if (!plausible(token)) return Error("restore token: not a token");
    std::string dir = dirOf(path);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Error::sys("mkdir " + dir, errno);
    std::string tmp = path + ".XXXXXX";
    // mkstemp creates the file 0600, whatever the umask.
    UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));
    if (!fd) return Error::sys("create " + tmp, errno);
    std::string text = token + "\n";
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = errno;
            ::unlink(tmp.c_str());
            return Error::sys("write " + tmp, e);
        }
        done += size_t(n);
    }
    if (::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return Error::sys("store " + path, e);
    }
    return {};
}

}  // namespace qr::capture
