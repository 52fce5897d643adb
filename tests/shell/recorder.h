// Test helpers: an output sender that records what it is given, and a
// signal hook that records (and optionally drops) kills.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/process.h"

namespace qr::shell::testing_support {

struct Event {
    std::string kind;
    std::string text;
};

class Recorder {
  public:
    // Called (outside the recorder's lock) for every event before it is
    // recorded; its result is what the sender answers.
    std::function<Error(const Event&)> hook;

    OutputSender sender() {
        return [this](std::string_view kind, std::string_view text) {
            Event ev{std::string(kind), std::string(text)};
            Error e = hook ? hook(ev) : Error();
            std::lock_guard lock(mu_);
            events_.push_back(std::move(ev));
            cv_.notify_all();
            return e;
        };
    }
    std::vector<Event> events() {
        std::lock_guard lock(mu_);
        return events_;
    }
    std::string joined(std::string_view kind) {
        std::lock_guard lock(mu_);
        std::string s;
        for (const auto& e : events_)
            if (e.kind == kind) s += e.text;
        return s;
    }
    size_t bytes() {
        std::lock_guard lock(mu_);
        size_t n = 0;
        for (const auto& e : events_) n += e.text.size();
        return n;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Event> events_;
};

struct Kill {
    pid_t target;
    int sig;
    std::chrono::steady_clock::time_point at;
};

// Records every kill; passes it on unless `dropGroupKills` is set and the
// target is a group (negative).
class KillLog {
  public:
    bool dropGroupKills = false;

    std::function<int(pid_t, int)> hook() {
        return [this](pid_t target, int sig) {
            {
                std::lock_guard lock(mu_);
                kills_.push_back({target, sig, std::chrono::steady_clock::now()});
            }
            if (dropGroupKills && target < 0) return 0;
            return ::kill(target, sig);
        };
    }
    std::vector<Kill> kills() {
        std::lock_guard lock(mu_);
        return kills_;
    }

  private:
    std::mutex mu_;
    std::vector<Kill> kills_;
};

}  // namespace qr::shell::testing_support
