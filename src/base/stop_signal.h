// A one-shot broadcast: raised once, never reset. Every loop of one peer
// connection watches the same signal; a later connection gets a new one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/unique_fd.h"

namespace qr {

class StopSignal {
  public:
    static std::shared_ptr<StopSignal> make() { return std::make_shared<StopSignal>(); }

    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;

    // Raises the signal; later calls do nothing. Wakes every waiter.
    void raise();
    bool raised() const { return raised_.load(std::memory_order_acquire); }

    // Block until the signal is raised or the time comes; true when raised.
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    bool waitFor(std::chrono::nanoseconds d) {
        return waitUntil(std::chrono::steady_clock::now() + d);
    }
    void wait();

    // An eventfd that becomes readable (and stays so) once the signal is
    // raised, for poll(2) loops; -1 if none could be made.
    int fd() const { return fd_.get(); }

  private:
    std::atomic<bool> raised_{false};
    std::mutex raisedMutex_;
    std::condition_variable raisedCond_;
    UniqueFd fd_;
};

using StopPtr = std::shared_ptr<StopSignal>;

}  // namespace qr
