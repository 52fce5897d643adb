// This process's memory figures from /proc/self/status, for tests and
// benchmarks that bound what a piece of work costs. Header-only.
#pragma once

#include <fcntl.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

namespace qr::testsupport {

// A kB figure of /proc/self/status by its name ("VmRSS", "VmHWM"); -1 when
// there is none.
inline long statusKiB(std::string_view field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
            line[field.size()] == ':')
            return std::stol(line.substr(field.size() + 1));
    return -1;
}

// Samples VmRSS every 5 ms on a thread of its own until stopped; keeps the
// highest value.
class RssSampler {
  public:
    RssSampler()
        : thread_([this](const std::stop_token& stop) {
              while (!stop.stop_requested()) {
                  long r = statusKiB("VmRSS");
                  if (r > peak_.load()) peak_.store(r);
                  std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
          }) {}
    ~RssSampler() { stop(); }
    RssSampler(const RssSampler&) = delete;
    RssSampler& operator=(const RssSampler&) = delete;

    // Stops sampling; the highest VmRSS seen, in kB.
    long stop() {
        thread_.request_stop();
        if (thread_.joinable()) thread_.join();
        return peak_.load();
    }

  private:
    std::atomic<long> peak_{0};
    std::jthread thread_;  // last: its thread uses peak_
};

// What one piece of work did in a child process (peakRssInChild).
struct ChildPeak {
    bool reported = false;  // the child ran the work and told us
    bool ok = false;        // what the work returned
    long peakKiB = -1;      // how far the peak RSS rose above where it started
    char error[120] = {};   // what the work put in its error text
};

// Runs `work` in a forked child and returns how far the child's peak RSS rose
// above what it was before: the child starts from this process's heap with
// free memory given back and its high-water mark reset, so the number is what
// the work itself made resident. `work` returns whether it succeeded and may
// set an error text. Call it before this process starts threads of its own.
inline ChildPeak peakRssInChild(const std::function<bool(std::string& error)>& work) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ChildPeak d;
        ::malloc_trim(0);
        int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
        bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
        if (fd >= 0) ::close(fd);
        long base = statusKiB(reset ? "VmRSS" : "VmHWM");
        {
            std::string error;
            d.ok = work(error);
            std::snprintf(d.error, sizeof d.error, "%s", error.c_str());
            d.peakKiB = statusKiB("VmHWM") - base;
        }
        d.reported = true;
        ssize_t w = ::write(fds[1], &d, sizeof d);
        ::_exit(w == sizeof d ? 0 : 1);
    }
    ::close(fds[1]);
    ChildPeak d;
    size_t got = 0;
    while (got < sizeof d) {
        ssize_t r = ::read(fds[0], reinterpret_cast<char*>(&d) + got, sizeof d - got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (got != sizeof d || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return d;
}

}  // namespace qr::testsupport
