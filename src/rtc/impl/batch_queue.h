// Work handed from many threads to one: producers append to a pending batch
// under a mutex, the first append after a drain schedules one drain, and the
// drain takes the whole batch by swapping it for an empty one, so that one
// wake-up serves a burst and, when the consumer keeps its buffer, memory is
// reused instead of allocated per item.
//
// Threads: add() from any thread; take() on the consuming thread. The
// scheduler runs outside the lock, on the thread of the add() that needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace qr::rtc {

template <class Batch>
class BatchQueue {
  public:
    explicit BatchQueue(std::function<void()> scheduleDrain)
        : scheduleDrain_(std::move(scheduleDrain)) {}
    BatchQueue(const BatchQueue&) = delete;
    BatchQueue& operator=(const BatchQueue&) = delete;

    // Runs add(pending) under the lock. An add that returns bool reports
    // whether it added anything; one that returns void always does. Returns
    // whether something was added.
    template <class Add>
    bool add(Add&& add) {
        bool schedule = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if constexpr (std::is_same_v<std::invoke_result_t<Add, Batch&>, bool>) {
                if (!add(pending_)) return false;
            } else {
                add(pending_);
            }
            schedule = !scheduled_;
            scheduled_ = true;
        }
        if (schedule) scheduleDrain_();
        return true;
    }

    // The pending batch trades places with `out`, which should be empty (a
    // cleared buffer keeps its capacity for the next round); the next add()
    // schedules a drain again.
    void take(Batch& out) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::swap(pending_, out);
        scheduled_ = false;
    }

  private:
    const std::function<void()> scheduleDrain_;
    std::mutex mutex_;  // guards pending_, scheduled_
    Batch pending_;
    bool scheduled_ = false;
};

// Byte records back to back in one buffer, each ending at the offset in
// `ends`: a batch type for datagrams and DTLS records.
struct Records {
    std::vector<uint8_t> bytes;
    std::vector<size_t> ends;

    void append(const uint8_t* data, size_t len) {
        bytes.insert(bytes.end(), data, data + len);
        ends.push_back(bytes.size());
    }
    template <class F>
    void forEach(F&& f) const {
        size_t start = 0;
        for (size_t end : ends) {
            f(bytes.data() + start, end - start);
            start = end;
        }
    }
    void clear() {
        bytes.clear();
        ends.clear();
    }
};

}  // namespace qr::rtc
