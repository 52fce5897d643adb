// Running a capture loop on a thread of its own, as the peer connection
// does, and looking at the processes and descriptors it leaves.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/stop_signal.h"
#include "support/children.h"

namespace qr::video::testing {

class LoopRun {
  public:
    explicit LoopRun(std::function<void(StopSignal&)> loop) : stop_(StopSignal::make()) {
        done_ =
            std::async(std::launch::async, [loop = std::move(loop), stop = stop_] { loop(*stop); });
    }
    ~LoopRun() {
        stop_->raise();
        if (done_.valid()) done_.wait();
    }
    LoopRun(const LoopRun&) = delete;
    LoopRun& operator=(const LoopRun&) = delete;

    void stop() { stop_->raise(); }
    bool endsWithin(std::chrono::milliseconds d) {
        return done_.wait_for(d) == std::future_status::ready;
    }
    bool ended() { return endsWithin(std::chrono::milliseconds(0)); }

  private:
    StopPtr stop_;
    std::future<void> done_;
};

using testsupport::childrenNamed;

inline bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

inline int openFds() {
    int n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n - 1;  // the directory's own
}

inline std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
    return names;
}

// Descriptor number to what it is on, of another process.
inline std::map<std::string, std::string> fdsOf(pid_t pid) {
    std::map<std::string, std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const std::string& name : entries(dir)) {
        char target[4096];
        ssize_t n = ::readlink((dir + "/" + name).c_str(), target, sizeof target);
        out[name] = n > 0 ? std::string(target, static_cast<size_t>(n)) : "?";
    }
    return out;
}

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace qr::video::testing
