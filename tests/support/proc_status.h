// This process's memory figures from /proc/self/status, for tests and
// benchmarks that bound what a piece of work costs. Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <fstream>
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

}  // namespace qr::testsupport
