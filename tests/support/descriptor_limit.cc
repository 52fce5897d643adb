#include "support/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qr::testsupport {

std::string withFreeDescriptors(int free, const std::function<std::string()>& body) {
    int result[2];
    if (::pipe(result) < 0) return "pipe";
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(result[0]);
        ::close(result[1]);
        return "fork";
    }
    if (child == 0) {
        ::dup2(result[1], 1);
        ::close_range(3, ~0U, 0);
        rlimit lim{static_cast<rlim_t>(3 + free), static_cast<rlim_t>(3 + free)};
        ::setrlimit(RLIMIT_NOFILE, &lim);
        const std::string text = body();
        auto n = ::write(1, text.data(), text.size());
        ::_exit(n < 0 ? 1 : 0);
    }
    ::close(result[1]);
    std::string out;
    char buf[256];
    for (;;) {
        const ssize_t n = ::read(result[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(result[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return out;
}

}  // namespace qr::testsupport
