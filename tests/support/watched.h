// A value that other threads change and a test waits on: every change wakes
// the waiters, and a wait ends when its condition holds or at its deadline,
// so that no test polls with sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace qr::testsupport {

template <class T>
class Watched {
  public:
    Watched() = default;
    explicit Watched(T initial) : value_(std::move(initial)) {}
    Watched(const Watched&) = delete;
    Watched& operator=(const Watched&) = delete;

    // Runs change(value) and wakes every waiter, both under the lock: a
    // waiter that sees the change may destroy this object at once.
    template <class Change>
    void update(Change&& change) {
        std::lock_guard lock(valueMutex_);
        std::forward<Change>(change)(value_);
        changed_.notify_all();
    }
    T get() const {
        std::lock_guard lock(valueMutex_);
        return value_;
    }
    // Blocks until holds(value) is true, checked now and after every change,
    // or until the timeout passes; holds() runs under the lock. Returns
    // whether it held.
    template <class Pred>
    bool waitFor(Pred&& holds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        std::unique_lock lock(valueMutex_);
        return changed_.wait_for(lock, timeout, [&] { return holds(std::as_const(value_)); });
    }

  private:
    mutable std::mutex valueMutex_;  // guards value_
    mutable std::condition_variable changed_;
    T value_{};
};

}  // namespace qr::testsupport
