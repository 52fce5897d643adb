// A child process for the agent's tests: its stdout and stderr are read line
// by line with deadlines; it is killed and reaped on destruction.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace qrtest {

class Child {
public:
    using Clock = std::chrono::steady_clock;

    // Runs argv[0] (a path) with the process environment plus `env`
    // (a value of "\x01" removes the variable).
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {}) {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_adddup2(&fa, err[1], 2);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (auto& [k, v] : env) {
            if (v == "\x01") {
                all.erase(k);
            } else {
                all[k] = v;
            }
        }
        std::vector<std::string> envs;
        for (auto& [k, v] : all) envs.push_back(k + "=" + v);
        std::vector<char*> av, ev;
        for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
        av.push_back(nullptr);
        for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
        ev.push_back(nullptr);
        if (posix_spawn(&pid_, av[0], &fa, nullptr, av.data(), ev.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        ::close(err[1]);
        fds_[0] = out[0];
        fds_[1] = err[0];
    }
    ~Child() {
        kill(SIGKILL);
        wait();
        for (int fd : fds_)
            if (fd >= 0) ::close(fd);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    void kill(int sig) {
        if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
    }
    // The exit status (or 128 + signal), waiting at most `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        if (pid_ <= 0) return std::nullopt;
        if (reaped_) return status_;
        auto end = Clock::now() + limit;
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                reaped_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (Clock::now() > end) return std::nullopt;
            ::usleep(2000);  // polling the child's exit, not synchronising on it
        }
    }

    // Stream 0 = stdout, 1 = stderr. Everything read so far.
    const std::string& text(int stream) const { return buf_[stream]; }

    // Reads until `pred` holds for the stream's text or the deadline passes.
    bool waitFor(int stream, const std::function<bool(const std::string&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        auto end = Clock::now() + limit;
        for (;;) {
            if (pred(buf_[stream])) return true;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            if (left <= 0) return false;
            if (!pump(static_cast<int>(left)) && pred(buf_[stream])) return true;
        }
    }
    bool waitForText(int stream, const std::string& needle,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        return waitFor(stream, [&](const std::string& s) { return s.find(needle) != std::string::npos; }, limit);
    }
    // Reads both streams to their end (the child has exited or closed them).
    void drain(std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
        auto end = Clock::now() + limit;
        while ((fds_[0] >= 0 || fds_[1] >= 0) && Clock::now() < end)
            pump(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count()));
    }

private:
    // One poll round; false when both streams have ended.
    bool pump(int timeoutMs) {
        pollfd p[2];
        int n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds_[i] >= 0) {
                p[n] = {fds_[i], POLLIN, 0};
                which[n++] = i;
            }
        if (n == 0) {
            ::usleep(static_cast<useconds_t>(std::min(timeoutMs, 5)) * 1000);
            return false;
        }
        if (::poll(p, static_cast<nfds_t>(n), timeoutMs) <= 0) return true;
        for (int k = 0; k < n; ++k) {
            if (!(p[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t r = ::read(p[k].fd, buf, sizeof buf);
            if (r > 0) {
                buf_[which[k]].append(buf, static_cast<size_t>(r));
            } else if (r == 0) {
                ::close(fds_[which[k]]);
                fds_[which[k]] = -1;
            }
        }
        return true;
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = -1;
    int fds_[2] = {-1, -1};
    std::string buf_[2];
};

}  // namespace qrtest
