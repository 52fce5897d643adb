#include "subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

extern char** environ;

namespace qr::testing {
namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

Subprocess::~Subprocess() {
    if (pid_ > 0) kill(SIGKILL);
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(extraFd_);
}

Subprocess& Subprocess::operator=(Subprocess&& o) noexcept {
    if (this == &o) return *this;
    if (pid_ > 0) kill(SIGKILL);
    closeFd(stdinFd_);
    closeFd(stdoutFd_);
    closeFd(extraFd_);
    pid_ = o.pid_;
    stdinFd_ = o.stdinFd_;
    stdoutFd_ = o.stdoutFd_;
    extraFd_ = o.extraFd_;
    outBuf_ = std::move(o.outBuf_);
    extraBuf_ = std::move(o.extraBuf_);
    o.pid_ = -1;
    o.stdinFd_ = o.stdoutFd_ = o.extraFd_ = -1;
    return *this;
}

bool Subprocess::start(const std::vector<std::string>& argv, const Options& options) {
    int in[2] = {-1, -1}, out[2] = {-1, -1}, extra[2] = {-1, -1};
    if (options.pipeStdin && pipe2(in, O_CLOEXEC) != 0) return false;
    if (options.pipeStdout && pipe2(out, O_CLOEXEC) != 0) return false;
    if (options.extraPipeFd >= 0 && pipe2(extra, O_CLOEXEC) != 0) return false;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (options.pipeStdin)
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (options.pipeStdout) posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (options.quietStderr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (options.extraPipeFd >= 0)
        posix_spawn_file_actions_adddup2(&fa, extra[1], options.extraPipeFd);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    closeFd(in[0]);
    closeFd(out[1]);
    closeFd(extra[1]);
    if (rc != 0) {
        closeFd(in[1]);
        closeFd(out[0]);
        closeFd(extra[0]);
        return false;
    }
    pid_ = pid;
    stdinFd_ = in[1];
    stdoutFd_ = out[0];
    extraFd_ = extra[0];
    return true;
}

bool Subprocess::write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(stdinFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

std::optional<std::string> Subprocess::readLineFrom(int fd, std::string& buffered,
                                                    std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto nl = buffered.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffered.substr(0, nl);
            buffered.erase(0, nl + 1);
            return line;
        }
        if (fd < 0) return std::nullopt;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{fd, POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char buf[4096];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buffered.append(buf, size_t(n));
    }
}

std::optional<std::string> Subprocess::readLine(std::chrono::milliseconds timeout) {
    return readLineFrom(stdoutFd_, outBuf_, timeout);
}

std::optional<std::string> Subprocess::readExtraLine(std::chrono::milliseconds timeout) {
    return readLineFrom(extraFd_, extraBuf_, timeout);
}

void Subprocess::closeStdin() { closeFd(stdinFd_); }

int Subprocess::kill(int sig) {
    if (pid_ <= 0) return 0;
    ::kill(pid_, sig);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
}

std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return 0;
    // A pidfd becomes readable when the child ends.
    int pfd = int(::syscall(SYS_pidfd_open, pid_, 0));
    if (pfd >= 0) {
        pollfd p{pfd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, int(timeout.count()));
        } while (r < 0 && errno == EINTR);
        ::close(pfd);
        if (r == 0) return std::nullopt;
    }
    int status = 0;
    pid_t r = waitpid(pid_, &status, pfd >= 0 ? 0 : WNOHANG);
    if (r != pid_) return std::nullopt;
    pid_ = -1;
    return status;
}

}  // namespace qr::testing
