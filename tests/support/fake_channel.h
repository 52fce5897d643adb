// A data channel without a network, for the code that sends on one: the
// test sets its ready state, buffered amount, size limit and send failure,
// fires its open, close and message handlers, and reads back every message
// sent. Every touch of the channel by the code under test wakes waitFor(),
// so that tests wait for what that code did instead of sleeping.
//
// Header-only; tests that use it link qr_rtc.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "rtc/data_channel.h"

namespace qr::testsupport {

class FakeChannel : public rtc::DataChannel {
  public:
    using Sent = std::vector<std::string>;

    std::atomic<rtc::ChannelState> state{rtc::ChannelState::Open};
    // The buffered amount; when bufferedBy is set, it decides instead (it is
    // called once for each bufferedAmount() call) and no low-amount waiter
    // runs before the channel closes. Set it through setBuffered() to run the
    // waiters that the new amount satisfies.
    std::atomic<uint64_t> buffered{0};
    std::function<uint64_t()> bufferedBy;
    std::atomic<uint64_t> maxSize{0};
    // Non-empty: every send fails with it (set before the code under test
    // starts).
    std::string sendError;

    explicit FakeChannel(std::string label = "fake") : label_(std::move(label)) {}

    std::string label() const override { return label_; }
    Error sendText(std::string_view text) override { return send(text); }
    Error sendBinary(std::string_view bytes) override { return send(bytes); }
    uint64_t bufferedAmount() const override {
        ++bufferedCalls_;
        touched();
        return bufferedBy ? bufferedBy() : buffered.load();
    }
    void onBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override {
        {
            std::lock_guard lock(lowMutex_);
            if (bufferedBy || buffered.load() > threshold) {
                low_.emplace_back(threshold, std::move(cb));
                return;
            }
        }
        cb();
    }
    // How many low-amount waiters are registered and not yet run.
    size_t lowWaiters() {
        std::lock_guard lock(lowMutex_);
        return low_.size();
    }
    // Sets the buffered amount and runs, on the calling thread, the
    // low-amount waiters it satisfies.
    void setBuffered(uint64_t n) {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard lock(lowMutex_);
            buffered = n;
            for (auto it = low_.begin(); it != low_.end();) {
                if (it->first >= n || state.load() == rtc::ChannelState::Closed) {
                    due.push_back(std::move(it->second));
                    it = low_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (auto& cb : due) cb();
    }
    rtc::ChannelState readyState() const override {
        ++stateCalls_;
        touched();
        return state.load();
    }
    uint64_t maxMessageSize() const override { return maxSize.load(); }
    void onOpen(std::function<void()> cb) override { openCb_ = std::move(cb); }
    void onClose(std::function<void()> cb) override { closeCb_ = std::move(cb); }
    void onMessage(std::function<void(const rtc::Message&)> cb) override {
        messageCb_ = std::move(cb);
    }
    void close() override { fireClose(); }

    // What the remote side would cause, on the calling thread.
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

    // The messages sent so far (text and binary alike), in order.
    Sent sent() const {
        std::lock_guard lock(sentMutex_);
        return sent_;
    }
    size_t sentCount() const { return sentCount_.load(); }
    int sendCalls() const { return sendCalls_.load(); }
    int bufferedCalls() const { return bufferedCalls_.load(); }
    int stateCalls() const { return stateCalls_.load(); }

    // Waits until holds() is true, checked now and whenever the channel is
    // touched; holds takes the sent messages or nothing. The counters above
    // may be read inside it; sent() may not (the lock is held).
    template <class Pred>
    bool waitFor(Pred&& holds, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock lock(sentMutex_);
        return touched_.wait_for(lock, timeout, [&] {
            if constexpr (std::is_invocable_v<Pred&, const Sent&>)
                return holds(std::as_const(sent_));
            else
                return holds();
        });
    }

  private:
    Error send(std::string_view data) {
        ++sendCalls_;
        Error result;
        if (state.load() != rtc::ChannelState::Open)
            result = Error("data channel is not open");
        else if (!sendError.empty())
            result = Error(sendError);
        {
            std::lock_guard lock(sentMutex_);
            if (!result) {
                sent_.emplace_back(data);
                ++sentCount_;
            }
        }
        touched_.notify_all();
        return result;
    }
    void touched() const {
        // Under the lock, so that a waiter between its check and its sleep
        // does not miss the wake-up.
        { std::lock_guard lock(sentMutex_); }
        touched_.notify_all();
    }

    std::string label_;
    std::mutex lowMutex_;  // guards low_
    std::vector<std::pair<uint64_t, std::function<void()>>> low_;
    mutable std::mutex sentMutex_;  // guards sent_
    mutable std::condition_variable touched_;
    Sent sent_;
    std::atomic<size_t> sentCount_{0};
    std::atomic<int> sendCalls_{0};
    mutable std::atomic<int> bufferedCalls_{0}, stateCalls_{0};
    std::function<void()> openCb_, closeCb_;
    std::function<void(const rtc::Message&)> messageCb_;
};

}  // namespace qr::testsupport
