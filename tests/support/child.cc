#include "support/child.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "proc/child.h"

extern char** environ;

extern char** environ;

namespace qr::testsupport {

std::vector<std::string> environmentWithoutDisplay(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string var = *e;
        if (var.starts_with("DISPLAY=") || var.starts_with("WAYLAND_DISPLAY=")) continue;
        env.push_back(var);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

namespace {

using Clock = std::chrono::steady_clock;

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

proc::Stream procStream(Stream s) {
    switch (s) {
        case Stream::Pipe:
            return proc::Stream::Pipe;
        case Stream::Null:
            return proc::Stream::Null;
        case Stream::Inherit:
            break;
    }
    return proc::Stream::Inherit;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const Options& options) {
    if (argv.empty()) {
        startError_ = "empty command line";
        return;
    }
    proc::Spec launch;
    launch.program = argv[0];
    // A bare name is looked up on PATH only when asked; otherwise it is a
    // path relative to the working directory.
    if (!options.searchPath && launch.program.find('/') == std::string::npos)
        launch.program = "./" + launch.program;
    launch.args.assign(argv.begin() + 1, argv.end());
    if (!options.env.empty()) launch.env = environmentWith(options.env);
    launch.in = procStream(options.in);
    launch.out = procStream(options.out);
    launch.err = procStream(options.err);
    launch.extraOut = options.extraFd;
    if (options.ownGroup) {
        launch.group = proc::Group::Own;
        launch.reapKillsGroup = true;
    }
    auto spawned = proc::spawn(launch);
    if (!spawned) {
        startError_ = "spawn " + spawned.toError(launch).text();
        return;
    }
    child_ = std::make_unique<proc::Child>(std::move(spawned.child));
    in_ = child_->takeStdin();
    out_[index(Output::Out)].fd = child_->takeStdout();
    out_[index(Output::Err)].fd = child_->takeStderr();
    out_[index(Output::Extra)].fd = child_->takeExtraOut();
}

Child::~Child() { kill(); }

pid_t Child::pid() const { return child_ ? child_->pid() : -1; }

bool Child::write(std::string_view text, Duration timeout) {
    auto deadline = Clock::now() + timeout;
    size_t done = 0;
    while (done < text.size()) {
        if (!in_) {
            errno = EBADF;
            return false;
        }
        pollfd p{in_.get(), POLLOUT, 0};
        int n = ::poll(&p, 1, msLeft(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = ETIMEDOUT;
        if (n <= 0) return false;
        ssize_t w = writeNoSigpipe(in_.get(), text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}

void Child::closeInput() { in_.reset(); }

bool Child::pump(Duration timeout) {
    pollfd p[3];
    size_t which[3];
    nfds_t n = 0;
    for (size_t i = 0; i < 3; ++i)
        if (out_[i].fd) {
            p[n] = {out_[i].fd.get(), POLLIN, 0};
            which[n++] = i;
        }
    if (n == 0) return false;
    int r = ::poll(p, n, static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, 1 << 30)));
    if (r <= 0) return true;
    for (nfds_t k = 0; k < n; ++k) {
        if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        Pipe& pipe = out_[which[k]];
        char buf[65536];
        ssize_t got = ::read(pipe.fd.get(), buf, sizeof buf);
        if (got > 0)
            pipe.text.append(buf, static_cast<size_t>(got));
        else if (got == 0 || (errno != EINTR && errno != EAGAIN))
            pipe.fd.reset();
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
        if (!p.fd || Clock::now() >= deadline) return false;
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
    auto status = child_->waitUntil(Clock::now() + timeout);
    if (!status) return std::nullopt;
    return record(*status);
}

void Child::signal(int sig) {
    if (started() && !reaped()) child_->kill(proc::KillTarget::Default, sig);
}

int Child::kill() {
    if (!started()) return -1;
    if (reaped()) return status_;
    child_->kill(proc::KillTarget::Default, SIGKILL);
    return record(child_->wait());
}

int Child::record(const proc::ExitStatus& status) {
    // A wait that failed has neither a code nor a signal: 128.
    status_ = status.exited() ? status.code : 128 + status.signal;
    return status_;
}

}  // namespace qr::testsupport
