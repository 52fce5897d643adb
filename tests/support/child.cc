#include "support/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace qr::testsupport {
namespace {

using Clock = std::chrono::steady_clock;

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Rounded up, so that a wait does not end just short of its deadline.
int msLeft(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1 << 30));
}

// A write to a pipe whose reader is gone raises SIGPIPE, which would end the
// test process. Block it for this thread around the write and swallow the
// pending one instead of changing the process-wide disposition.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ssize_t n = ::write(fd, data, len);
    int err = errno;
    if (n < 0 && err == EPIPE) {
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string_view kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string_view::npos)
            all[std::string(kv.substr(0, eq))] = std::string(kv.substr(eq + 1));
    }
    for (const auto& [name, value] : changes) {
        if (value)
            all[name] = *value;
        else
            all.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : all) out.push_back(name + "=" + value);
    return out;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Options& options)
    : ownGroup_(options.ownGroup) {
    if (argv.empty()) {
        startError_ = "empty command line";
        return;
    }
    // Pipe ends: [0] read, [1] write; the child's ends are dup2'ed into place
    // and the parent closes its copies right after the spawn.
    int in[2] = {-1, -1};
    int out[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
    auto closeAll = [&] {
        closeFd(in[0]);
        closeFd(in[1]);
        for (auto& p : out) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    bool piped[3] = {options.out == Stream::Pipe, options.err == Stream::Pipe,
                     options.extraFd >= 0};
    bool ok = options.in != Stream::Pipe || ::pipe2(in, O_CLOEXEC) == 0;
    for (int i = 0; i < 3 && ok; ++i)
        if (piped[i]) ok = ::pipe2(out[i], O_CLOEXEC) == 0;
    if (!ok) {
        startError_ = std::string("pipe: ") + std::strerror(errno);
        closeAll();
        return;
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.in == Stream::Pipe)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else if (options.in == Stream::Null)
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    const Stream targets[2] = {options.out, options.err};
    for (int i = 0; i < 2; ++i) {
        if (targets[i] == Stream::Pipe)
            posix_spawn_file_actions_adddup2(&fa, out[i][1], i + 1);
        else if (targets[i] == Stream::Null)
            posix_spawn_file_actions_addopen(&fa, i + 1, "/dev/null", O_WRONLY, 0);
    }
    if (piped[2]) posix_spawn_file_actions_adddup2(&fa, out[2][1], options.extraFd);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The test process may block or ignore signals; the child starts with
    // the defaults.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownGroup) {
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<std::string> args = argv;
    std::vector<std::string> envs = environmentWith(options.env);
    auto av = cStrings(args);
    auto ev = cStrings(envs);
    pid_t pid = -1;
    int rc = options.searchPath ? posix_spawnp(&pid, av[0], &fa, &attr, av.data(), ev.data())
                                : posix_spawn(&pid, av[0], &fa, &attr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        startError_ = "spawn " + argv[0] + ": " + std::strerror(rc);
        closeAll();
        return;
    }
    closeFd(in[0]);
    for (auto& p : out) closeFd(p[1]);
    pid_ = pid;
    in_ = in[1];
    for (int i = 0; i < 3; ++i) out_[i].fd = out[i][0];
    // glibc 2.36's <sys/pidfd.h> lacks extern "C", so call the system call
    // directly. Without a pidfd, wait() cannot sleep until the exit.
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd_ < 0) {
        startError_ = std::string("pidfd_open: ") + std::strerror(errno);
        kill();
        pid_ = -1;
    }
}

Child::~Child() {
    if (started()) kill();
    closeFd(in_);
    for (auto& p : out_) closeFd(p.fd);
    closeFd(pidfd_);
}

bool Child::write(std::string_view text, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (done < text.size()) {
        if (in_ < 0) {
            errno = EBADF;
            return false;
        }
        pollfd p{in_, POLLOUT, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ETIMEDOUT;
        if (n <= 0) return false;
        ssize_t w = writeNoSigpipe(in_, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void Child::closeInput() { closeFd(in_); }

bool Child::pump(Duration timeout) {
    pollfd p[3];
    size_t which[3];
    nfds_t n = 0;
    for (size_t i = 0; i < 3; ++i)
        if (out_[i].fd >= 0) {
            p[n] = {out_[i].fd, POLLIN, 0};
            which[n++] = i;
        }
    if (n == 0) return false;
    int r = ::poll(p, n, static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30)));
    if (r <= 0) return true;
    for (nfds_t k = 0; k < n; ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pipe& pipe = out_[which[k]];
        char buf[65536];
        ssize_t got = ::read(pipe.fd, buf, sizeof buf);
        if (got > 0)
            pipe.text.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            closeFd(pipe.fd);
    }
    return true;
}

std::optional<std::string> Child::readLine(Output pipe, Duration timeout) {
    Pipe& p = out_[index(pipe)];
    std::optional<std::string> line;
    waitFor(
        pipe,
        [&](const std::string& text) {
            auto nl = text.find('\n', p.lineStart);
            if (nl == std::string::npos) return false;
            line = text.substr(p.lineStart, nl - p.lineStart);
            p.lineStart = nl + 1;
            return true;
        },
        timeout);
    return line;
}

bool Child::waitFor(Output pipe, const std::function<bool(const std::string&)>& pred,
                    Duration timeout) {
    auto deadline = Clock::now() + timeout;
    const Pipe& p = out_[index(pipe)];
    for (;;) {
        if (pred(p.text)) return true;
        if (p.fd < 0 || Clock::now() >= deadline) return false;
        pump(Duration(msLeft(deadline)));
    }
}

bool Child::waitForText(Output pipe, std::string_view needle, Duration timeout) {
    return waitFor(
        pipe, [&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

void Child::drain(Duration timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline && pump(Duration(msLeft(deadline)))) {
    }
}

std::optional<int> Child::wait(Duration timeout) {
    if (!started()) return std::nullopt;
    if (reaped()) return status_;
    // The pidfd becomes readable when the child ends.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{pidfd_, POLLIN, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        return reap();
    }
}

void Child::signal(int sig) {
    if (started() && !reaped()) ::kill(ownGroup_ ? -pid_ : pid_, sig);
}

int Child::kill() {
    if (!started()) return -1;
    if (reaped()) return status_;
    signal(SIGKILL);
    return reap();
}

int Child::reap() {
    // The leader is a zombie or still alive, so its group id cannot have
    // been reused yet: kill whatever is left of the group.
    if (ownGroup_) ::kill(-pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + (WIFSIGNALED(ws) ? WTERMSIG(ws) : 0);
    return status_;
}

}  // namespace qr::testsupport
