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

    // Read access under the lock for as long as the returned object lives,
    // also for state beside the value that only update() changes. It wakes
    // nobody, so nothing is changed through it; get(), update() and
    // waitFor() on this object wait until it is gone.
    class Held {
      public:
        const T& operator*() const { return value_; }
        const T* operator->() const { return &value_; }

      private:
        friend class Watched;
        Held(std::mutex& m, const T& value) : lock_(m), value_(value) {}
        std::unique_lock<std::mutex> lock_;
        const T& value_;
    };
    [[nodiscard]] Held hold() const { return Held(valueMutex_, value_); }

  private:
    mutable std::mutex valueMutex_;  // guards value_
    mutable std::condition_variable changed_;
    T value_{};
};

}  // namespace qr::testsupport
