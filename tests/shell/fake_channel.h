// A scriptable data channel: records what is sent, lets the test fire the
// open, close and message handlers and decide the queue and the state.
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

namespace qr::shell::testing_support {

class FakeChannel : public rtc::DataChannel {
  public:
    std::atomic<rtc::ChannelState> state{rtc::ChannelState::Open};
    // Queue size seen by each bufferedAmount() call, scripted: it fires no
    // low-amount waiter. Unset, bufferedAmount() reports what setBuffered()
    // set, and setBuffered() runs the waiters it satisfies.
    std::function<uint64_t()> buffered;
    std::atomic<int> bufferedCalls{0};

    void setBuffered(uint64_t n) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(lowMu_);
            level_ = n;
            for (auto it = low_.begin(); it != low_.end();) {
                if (it->first >= n) {
                    due.push_back(std::move(it->second));
                    it = low_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& cb : due) cb();
    }

    std::string label() const override { return "shell"; }
    Error sendText(std::string_view text) override {
        if (state.load() != rtc::ChannelState::Open) return Error("data channel is not open");
        std::lock_guard lock(mu_);
        sent_.emplace_back(text);
        cv_.notify_all();
        return {};
    }
    Error sendBinary(std::string_view) override { return Error("binary not expected"); }
    uint64_t bufferedAmount() const override {
        const_cast<std::atomic<int>&>(bufferedCalls)++;
        if (buffered) return buffered();
        std::lock_guard lock(lowMu_);
        return level_;
    }
    void onBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
        {
            std::lock_guard lock(lowMu_);
            if (buffered || level_ > threshold) {
                low_.emplace_back(threshold, std::move(cb));
                return;
            }
        }
        cb();
    }
    rtc::ChannelState readyState() const override { return state.load(); }
    uint64_t maxMessageSize() const override { return 0; }
    void onOpen(std::function<void()> cb) override { openCb_ = std::move(cb); }
    void onClose(std::function<void()> cb) override { closeCb_ = std::move(cb); }
    void onMessage(std::function<void(const rtc::Message&)> cb) override {
        messageCb_ = std::move(cb);
    }
    void close() override { fireClose(); }

    void fireOpen() {
        state = rtc::ChannelState::Open;
        if (openCb_) openCb_();
    }
    void fireClose() {
        state = rtc::ChannelState::Closed;
        setBuffered(0);  // the queue is dropped: every waiter runs
        if (closeCb_) closeCb_();
    }
    void fireMessage(std::string data, bool binary = false) {
        if (messageCb_) messageCb_(rtc::Message{std::move(data), binary});
    }

    std::vector<std::string> sent() {
        std::lock_guard lock(mu_);
        return sent_;
    }
    // Waits until pred(sent) holds; false at the deadline.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] { return pred(sent_); });
    }

  private:
    mutable std::mutex lowMu_;  // guards level_, low_
    uint64_t level_ = 0;
    std::vector<std::pair<uint64_t, std::function<void()>>> low_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> sent_;
    std::function<void()> openCb_, closeCb_;
    std::function<void(const rtc::Message&)> messageCb_;
};

}  // namespace qr::shell::testing_support
