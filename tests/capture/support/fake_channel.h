// A "frames" data channel without a network: its ready state, buffered
// amount, size limit and send result are set by the test, and every sent
// message is kept. Waiting helpers block until the loop under test has done
// something, with a deadline, so no test sleeps.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rtc/data_channel.h"

namespace qr::testing {

// A buffered amount that the test sets; setting it runs the low-amount
// waiters it satisfies, on the setting thread.
class FakeBufferedAmount {
  public:
    FakeBufferedAmount& operator=(uint64_t n) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(mu_);
            amount_ = n;
            takeDue(due);
        }
        for (auto& cb : due) cb();
        return *this;
    }
    uint64_t load() const {
        std::lock_guard lock(mu_);
        return amount_;
    }
    void wait(uint64_t threshold, std::function<void()> cb) {
        {
            std::lock_guard lock(mu_);
            if (amount_ > threshold) {
                waiters_.emplace_back(threshold, std::move(cb));
                return;
            }
        }
        cb();
    }
    // On close: the queue is dropped, every waiter runs.
    void drop() { *this = 0; }

  private:
    void takeDue(std::vector<std::function<void()>>& due) {
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if (it->first >= amount_) {
                due.push_back(std::move(it->second));
                it = waiters_.erase(it);
            } else {
                ++it;
            }
        }
    }
    mutable std::mutex mu_;
    uint64_t amount_ = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> waiters_;
};

class FakeChannel : public rtc::DataChannel {
  public:
    std::atomic<rtc::ChannelState> state{rtc::ChannelState::Open};
    FakeBufferedAmount buffered;
    std::atomic<uint64_t> maxSize{0};
    std::string sendError;  // non-empty: sendBinary fails with it (set before the loop starts)

    std::string label() const override { return "frames"; }
    Error sendText(std::string_view) override { return Error("text on frames"); }
    Error sendBinary(std::string_view bytes) override {
        std::lock_guard lock(mu_);
        ++sendCalls_;
        cv_.notify_all();
        if (!sendError.empty()) return Error(sendError);
        messages_.emplace_back(bytes);
        return {};
    }
    uint64_t bufferedAmount() const override {
        std::lock_guard lock(mu_);
        ++bufferedCalls_;
        cv_.notify_all();
        return buffered.load();
    }
    void onBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
        buffered.wait(threshold, std::move(cb));
    }
    rtc::ChannelState readyState() const override {
        std::lock_guard lock(mu_);
        ++stateCalls_;
        cv_.notify_all();
        return state.load();
    }
    uint64_t maxMessageSize() const override { return maxSize.load(); }
    void onOpen(std::function<void()>) override {}
    void onClose(std::function<void()>) override {}
    void onMessage(std::function<void(const rtc::Message&)>) override {}
    void close() override {
        state = rtc::ChannelState::Closed;
        buffered.drop();
    }

    // Waits until pred() holds (checked whenever the loop touches the channel).
    bool waitFor(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(); });
    }
    // Use inside waitFor's predicate (the lock is held there) or after the loop ended.
    size_t messageCount() const { return messages_.size(); }
    int sendCalls() const { return sendCalls_; }
    int bufferedCalls() const { return bufferedCalls_; }
    int stateCalls() const { return stateCalls_; }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu_);
        return messages_;
    }

  private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable int bufferedCalls_ = 0, stateCalls_ = 0;
    int sendCalls_ = 0;
    std::vector<std::string> messages_;
};

}  // namespace qr::testing
