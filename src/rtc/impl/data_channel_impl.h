// The real data channel: the application's handle on one SCTP stream. It
// queues what the application sends and runs the application's callbacks;
// the channel table of its connection opens it, pumps its queue into SCTP
// and closes it.
//
// Threads: send*(), close() and the setters come from any thread; the fire*()
// functions run on the callback thread; sid_, remote_, resetSent_ and
// closeTimer_ belong to the control thread.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/impl/event_loop.h"

namespace qr::rtc {

class ChannelTable;

// What a channel holds of its connection: cleared when the connection
// closes, so a channel kept longer never reaches freed memory.
struct ChannelLink {
    std::mutex mutex;  // guards table
    ChannelTable* table = nullptr;
};

class DataChannelImpl final : public DataChannel,
                              public std::enable_shared_from_this<DataChannelImpl> {
  public:
    DataChannelImpl(std::shared_ptr<ChannelLink> link, std::string label, std::string protocol);

    std::string label() const override { return label_; }
    Error sendText(std::string_view text) override;
    Error sendBinary(std::string_view bytes) override;
    Error sendOwnedBinary(std::string&& bytes) override;
    uint64_t bufferedAmount() const override { return buffered_.load(std::memory_order_relaxed); }
    void onBufferedAmountLow(uint64_t threshold, std::function<void()> cb) override;
    ChannelState readyState() const override { return state_.load(std::memory_order_acquire); }
    uint64_t maxMessageSize() const override {
        return maxMessageSize_.load(std::memory_order_relaxed);
    }
    void onOpen(std::function<void()> cb) override;
    void onClose(std::function<void()> cb) override;
    void onMessage(std::function<void(const Message&)> cb) override;
    void close() override;
    std::optional<uint16_t> id() const override;

  private:
    friend class ChannelTable;

    struct Outgoing {
        uint32_t ppid;
        std::string data;
        bool counted;  // part of bufferedAmount (DCEP messages are not)
    };

    Error send(uint32_t ppid, std::string_view bytes);
    Error sendOwned(uint32_t ppid, std::string bytes);
    Error checkSend(size_t size) const;
    // Whether a low-amount waiter is satisfied now (any thread).
    bool lowDue() const;
    // No callback thread from now on: later waiters run on their caller's
    // thread. Whether waiters are left for one last runLowWaiters().
    bool finalizeLow();
    // Callback thread (or, after finalizeLow(), the closing thread).
    void runLowWaiters();
    void fireOpen();
    void fireMessage(const Message& m);
    void fireClose();

    const std::string label_;
    const std::string protocol_;
    std::shared_ptr<ChannelLink> link_;
    std::atomic<ChannelState> state_{ChannelState::Connecting};
    std::atomic<uint64_t> buffered_{0};
    std::atomic<uint64_t> maxMessageSize_{65536};
    std::atomic<bool> closeFired_{false};

    std::mutex queueMutex_;  // guards queue_
    std::deque<Outgoing> queue_;

    std::mutex callbacksMutex_;  // guards the three callbacks
    std::function<void()> onOpen_;
    std::function<void()> onClose_;
    std::function<void(const Message&)> onMessage_;

    struct LowWaiter {
        uint64_t threshold;
        std::function<void()> cb;
    };
    std::mutex lowMutex_;  // guards lowWaiters_, lowFinal_
    std::vector<LowWaiter> lowWaiters_;
    bool lowFinal_ = false;
    std::atomic<bool> lowWaiting_{false};    // lowWaiters_ is not empty
    std::atomic<uint64_t> lowMax_{0};        // the highest threshold waited for
    std::atomic<bool> lowScheduled_{false};  // a runLowWaiters() is posted

    std::atomic<int> publicId_{-1};

    // Control thread only.
    int sid_ = -1;
    bool remote_ = false;
    bool resetSent_ = false;
    guint closeTimer_ = 0;
};

}  // namespace qr::rtc
