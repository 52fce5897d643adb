// Received data on its way to the application: the bytes of messages handed
// to the callback thread whose handler has not yet returned. Reading from
// SCTP stops while it is above kHigh, so that a handler slower than the
// peer's sending closes the peer's receive window instead of filling our
// memory, and goes on once the handlers have brought it down to kLow.
//
// Threads: add() and accepting() on the connection's control thread,
// release() on the callback thread, detach() on the closing thread. Queued
// deliveries hold it by shared_ptr, as they may outlive their connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace qr::rtc {

class ReceiveBacklog {
  public:
    static constexpr uint64_t kHigh = uint64_t{4} << 20;
    static constexpr uint64_t kLow = uint64_t{2} << 20;
    // What a queued message costs beyond its bytes (its task, its record):
    // a flood of empty messages is bounded too.
    static constexpr uint64_t kPerMessage = 256;

    // resume asks the reader to read again; it runs on the thread of the
    // release() that brings the backlog down to kLow after accepting() said
    // no, and must only schedule the reading.
    explicit ReceiveBacklog(std::function<void()> resume) : resume_(std::move(resume)) {}
    ReceiveBacklog(const ReceiveBacklog&) = delete;
    ReceiveBacklog& operator=(const ReceiveBacklog&) = delete;

    void add(uint64_t n) { bytes_.fetch_add(n); }
    // Whether the reader may read on: below kHigh, and after a no only once
    // back down to kLow. After a no, the release() that brings the backlog
    // down to kLow calls resume once.
    bool accepting();
    void release(uint64_t n);
    // No resume from now on; waits for one in progress.
    void detach();
    uint64_t bytes() const { return bytes_.load(); }

  private:
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> paused_{false};  // the reader waits for resume
    std::mutex resumeMutex_;           // guards resume_
    std::function<void()> resume_;
};

}  // namespace qr::rtc
