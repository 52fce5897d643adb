#include "identity/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"
#include "identity/state_dir.h"

namespace qr::identity {
namespace {

bool readFile(const std::string& path, std::string* out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) ok = false;
        if (n <= 0) break;
        out->append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

void writeFile(const std::string& path, const std::string& value) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string_view rest = value;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
}

}  // namespace

std::string loadOrCreate(const std::string& dir, const std::string& file, const std::function<std::string()>& generate) {
    const std::string path = dir + "/" + file;
    std::string content;
    if (readFile(path, &content)) {
        std::string_view trimmed = text::trimSpace(content);
        if (!trimmed.empty()) return std::string(trimmed);
    }
    std::string value = generate();
    makeDirs(dir);
    writeFile(path, value);
    return value;
}

std::string loadOrCreate(const std::string& file, const std::function<std::string()>& generate) {
    return loadOrCreate(stateDir(), file, generate);
}

}  // namespace qr::identity
