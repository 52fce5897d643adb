// The data channels of one connection over its SCTP association: the table
// of channels and their stream ids, opening in band (DCEP open and ack), the
// send pump that moves the channels' queues into SCTP in turn, stream resets
// and the timers that close a channel whose peer never resets its side.
//
// Threads: the table lives on the connection's control thread; it is the
// SCTP transport's listener there. enqueue() and requestClose() come from
// channels on any thread (their ChannelLink mutex held). After the control
// loop has stopped, the closing thread owns what is left (drop()).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "rtc/impl/data_channel_impl.h"
#include "rtc/impl/dtls_transport.h"
#include "rtc/impl/event_loop.h"
#include "rtc/impl/receive_backlog.h"
#include "rtc/impl/sctp_transport.h"

namespace qr::rtc {

class ChannelTable final : private SctpTransport::Listener {
  public:
    // What the table needs of its connection.
    struct Host {
        virtual ~Host() = default;
        // Runs fn on the callback thread; dropped once the connection closes.
        virtual void postCallback(std::function<void()> fn) = 0;
        // The application's handler of channels the remote opens (any thread).
        virtual std::function<void(DataChannelPtr)> channelHandler() = 0;
    };

    ChannelTable(EventLoop& control, Host& host);
    ChannelTable(const ChannelTable&) = delete;
    ChannelTable& operator=(const ChannelTable&) = delete;

    SctpTransport::Listener* sctpListener() { return this; }

    // Control thread.
    Result<DataChannelPtr> createLocal(const std::string& label);
    // Once the DTLS role is known: even stream ids for the client, odd for
    // the server (RFC 8832), in creation order.
    void assignStreamIds(DtlsTransport::Role role, uint64_t maxMessageSize);
    void attach(std::shared_ptr<SctpTransport> sctp);
    // Every channel not yet closed closes now (transport lost or failed).
    void closeAll();

    // From channels (any thread, ChannelLink mutex held).
    Error enqueue(DataChannelImpl& ch, uint32_t ppid, std::string bytes);
    void requestClose(std::shared_ptr<DataChannelImpl> ch);
    // Runs the channel's satisfied low-amount waiters on the callback thread.
    void postLow(const std::shared_ptr<DataChannelImpl>& ch);

    // Closing, in three steps: detach() on any thread (channels reach the
    // table no more once it returns), cancelTimers() on the control thread,
    // then drop() once the control loop has stopped: every channel becomes
    // Closed and the close callbacks still due are appended to `last`.
    void detach();
    void cancelTimers();
    void drop(std::vector<std::function<void()>>& last);

  private:
    void wakePump();
    void pump();
    void queueOpen(DataChannelImpl& ch);  // the DCEP open request, first in its queue
    void beginReset(const std::shared_ptr<DataChannelImpl>& ch);
    void finish(const std::shared_ptr<DataChannelImpl>& ch);
    void handleDcep(const std::shared_ptr<DataChannelImpl>& ch, uint16_t sid,
                    const std::string& data);
    std::shared_ptr<DataChannelImpl> bySid(uint16_t sid) const;

    // SctpTransport::Listener: control thread.
    void onSctpConnected() override;
    void onSctpClosed() override;
    void onSctpMessage(uint16_t sid, uint32_t ppid, std::string data) override;
    void onSctpIncomingReset(const std::vector<uint16_t>& sids) override;
    void onSctpWritable() override;
    bool acceptingData() override;

    EventLoop& loop_;
    Host& host_;
    std::shared_ptr<ChannelLink> link_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> pumpScheduled_{false};
    std::atomic<uint64_t> maxMessageSize_{65536};
    // Received messages not yet through their handler; shared with the
    // queued deliveries.
    std::shared_ptr<ReceiveBacklog> backlog_;

    // Control thread only.
    std::shared_ptr<SctpTransport> sctp_;
    std::vector<std::shared_ptr<DataChannelImpl>> channels_;  // every channel, creation order
    std::map<uint16_t, std::shared_ptr<DataChannelImpl>> bySid_;
    DtlsTransport::Role role_ = DtlsTransport::Role::Server;
    bool idsAssigned_ = false;  // a channel made later takes nextSid_ at once
    uint16_t nextSid_ = 0;
    uint64_t localMaxMessageSize_ = 65536;
    bool sctpUp_ = false;  // a channel made later opens at once
    bool sctpBlocked_ = false;
    size_t pumpCursor_ = 0;
};

}  // namespace qr::rtc
