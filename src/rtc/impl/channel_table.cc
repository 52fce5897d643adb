#include "rtc/impl/channel_table.h"

#include <fmt/core.h>

#include <utility>

#include "base/log.h"
#include "rtc/impl/dcep.h"
#include "rtc/impl/threads.h"

namespace qr::rtc {
namespace {

// A send queue larger than this per channel is refused: the application is
// not looking at bufferedAmount, and memory is finite.
constexpr uint64_t kMaxQueued = 64ull * 1024 * 1024;
// After we reset a channel's outgoing stream, the peer resets its own; a
// peer that never does still gets its channel closed after this.
constexpr unsigned kCloseTimeoutMs = 3000;
constexpr size_t kMaxLocalChannels = 512;
constexpr size_t kMaxChannels = 1024;
// One pass of the pump sends at most this much (SCTP's send buffer, so a
// pass that fills it is not cut short) and then yields the control thread.
// A queue refilled by another thread as fast as the pump drains it (a sender
// flooding an association that is gone, where every send fails at once)
// would otherwise hold the thread for good, and the reading that would tell
// of the association's end would never run.
constexpr size_t kPumpPass = SctpTransport::kSendBuffer;

}  // namespace

ChannelTable::ChannelTable(EventLoop& control, Host& host)
    : loop_(control),
      host_(host),
      link_(std::make_shared<ChannelLink>()),
      backlog_(std::make_shared<ReceiveBacklog>([this] {
          loop_.post([this] {
              if (!closed_ && sctp_) sctp_->resumeReading();
          });
      })) {
    link_->table = this;
}

Result<DataChannelPtr> ChannelTable::createLocal(const std::string& label) {
    QR_ASSERT_ON(loop_);
    if (channels_.size() >= kMaxLocalChannels) return Error("too many data channels");
    auto ch = std::make_shared<DataChannelImpl>(link_, label, "");
    channels_.push_back(ch);
    if (idsAssigned_) {
        // Made after the answer: the next free id of our parity, and the
        // open request as soon as the association is up.
        while (bySid_.count(nextSid_)) nextSid_ = static_cast<uint16_t>(nextSid_ + 2);
        ch->sid_ = nextSid_;
        ch->publicId_ = nextSid_;
        ch->maxMessageSize_ = localMaxMessageSize_;
        bySid_[nextSid_] = ch;
        nextSid_ = static_cast<uint16_t>(nextSid_ + 2);
        if (sctpUp_) {
            queueOpen(*ch);
            pump();
        }
    }
    return DataChannelPtr(ch);
}

void ChannelTable::queueOpen(DataChannelImpl& ch) {
    dcep::Open open;
    open.label = ch.label_;
    open.protocol = ch.protocol_;
    std::lock_guard<std::mutex> lock(ch.queueMutex_);
    ch.queue_.push_front({dcep::kPpidDcep, dcep::serialize(open), false});
}

void ChannelTable::assignStreamIds(DtlsTransport::Role role, uint64_t maxMessageSize) {
    QR_ASSERT_ON(loop_);
    role_ = role;
    maxMessageSize_ = maxMessageSize;
    uint16_t sid = role == DtlsTransport::Role::Client ? 0 : 1;
    for (auto& ch : channels_) {
        ch->sid_ = sid;
        ch->publicId_ = sid;
        ch->maxMessageSize_ = maxMessageSize;
        bySid_[sid] = ch;
        sid = static_cast<uint16_t>(sid + 2);
    }
    idsAssigned_ = true;
    nextSid_ = sid;
    localMaxMessageSize_ = maxMessageSize;
}

void ChannelTable::attach(std::shared_ptr<SctpTransport> sctp) { sctp_ = std::move(sctp); }

Error ChannelTable::enqueue(DataChannelImpl& ch, uint32_t ppid, std::string bytes) {
    if (closed_) return Error("peer connection closed");
    {
        std::lock_guard<std::mutex> lock(ch.queueMutex_);
        if (ch.readyState() != ChannelState::Open)
            return Error(fmt::format("data channel {:?} is not open", ch.label_));
        if (ch.buffered_.load() + bytes.size() > kMaxQueued)
            return Error("data channel send queue is full");
        const size_t size = bytes.size();
        ch.queue_.push_back({ppid, std::move(bytes), true});
        ch.buffered_.fetch_add(size);
    }
    wakePump();
    return {};
}

void ChannelTable::requestClose(std::shared_ptr<DataChannelImpl> ch) {
    loop_.post([this, ch = std::move(ch)] {
        if (closed_) return;
        if (ch->sid_ < 0 || !sctp_ || !sctp_->connected()) {
            finish(ch);
            return;
        }
        // Queued messages go out first; the pump starts the reset when the
        // queue is empty.
        wakePump();
    });
}

void ChannelTable::postLow(const std::shared_ptr<DataChannelImpl>& ch) {
    // Posted once per burst; one lost to closing is made up by drop().
    if (ch->lowScheduled_.exchange(true)) return;
    host_.postCallback([ch] { ch->runLowWaiters(); });
}

void ChannelTable::detach() {
    closed_ = true;
    backlog_->detach();
    // Waits for channel calls in progress; none reaches us afterwards.
    std::lock_guard<std::mutex> lock(link_->mutex);
    link_->table = nullptr;
}

void ChannelTable::cancelTimers() {
    QR_ASSERT_ON(loop_);
    for (auto& ch : channels_) {
        loop_.cancel(ch->closeTimer_);
        ch->closeTimer_ = 0;
    }
}

void ChannelTable::drop(std::vector<std::function<void()>>& last) {
    QR_ASSERT_ON(loop_);
    for (auto& ch : channels_) {
        ch->state_ = ChannelState::Closed;
        {
            std::lock_guard<std::mutex> lock(ch->queueMutex_);
            ch->queue_.clear();
            ch->buffered_ = 0;
        }
        if (ch->finalizeLow()) last.push_back([ch] { ch->runLowWaiters(); });
        // Also when a close was posted already: closing drops the queued
        // callbacks, and one that did run leaves nothing to run again.
        ch->closeFired_ = true;
        last.push_back([ch] { ch->fireClose(); });
    }
    channels_.clear();
    bySid_.clear();
    sctp_.reset();
}

void ChannelTable::wakePump() {
    if (pumpScheduled_.exchange(true)) return;
    loop_.post([this] {
        pumpScheduled_ = false;
        pump();
    });
}

void ChannelTable::pump() {
    QR_ASSERT_ON(loop_);
    if (closed_ || !sctp_ || !sctp_->connected()) return;
    size_t n = channels_.size();
    bool progress = true;
    bool yield = false;
    size_t passBytes = 0;
    while (progress && !sctpBlocked_ && !yield) {
        progress = false;
        for (size_t i = 0; i < n && !sctpBlocked_; ++i) {
            auto& ch = channels_[(pumpCursor_ + i) % n];
            if (ch->sid_ < 0 || ch->state_.load() == ChannelState::Closed) continue;
            DataChannelImpl::Outgoing out;
            {
                std::lock_guard<std::mutex> lock(ch->queueMutex_);
                if (ch->queue_.empty()) continue;
                out = std::move(ch->queue_.front());
                ch->queue_.pop_front();
            }
            const auto* bytes = reinterpret_cast<const uint8_t*>(out.data.data());
            size_t len = out.data.size();
            std::string empty(1, '\0');
            if (len == 0) {
                // Empty messages travel as one zero byte (RFC 8831).
                bytes = reinterpret_cast<const uint8_t*>(empty.data());
                len = 1;
            }
            auto r = sctp_->send(static_cast<uint16_t>(ch->sid_), out.ppid, bytes, len);
            if (r == SctpTransport::SendResult::WouldBlock) {
                std::lock_guard<std::mutex> lock(ch->queueMutex_);
                ch->queue_.push_front(std::move(out));
                sctpBlocked_ = true;
                pumpCursor_ = (pumpCursor_ + i) % n;
                break;
            }
            if (r != SctpTransport::SendResult::Ok)
                log::printf("warning: rtc: data channel {:?}: message of {} bytes dropped",
                            ch->label_, out.data.size());
            if (out.counted) {
                ch->buffered_.fetch_sub(out.data.size());
                if (ch->lowDue()) postLow(ch);
            }
            progress = true;
            passBytes += len;
            if (passBytes >= kPumpPass) {
                pumpCursor_ = (pumpCursor_ + i + 1) % n;
                yield = true;
                break;
            }
        }
    }
    // The rest in a task of its own, after what else the thread has to do.
    if (yield) wakePump();
    // Channels being closed whose queue has drained: reset their streams.
    for (auto& ch : channels_) {
        if (ch->state_.load() != ChannelState::Closing || ch->resetSent_ || ch->sid_ < 0) continue;
        bool empty;
        {
            std::lock_guard<std::mutex> lock(ch->queueMutex_);
            empty = ch->queue_.empty();
        }
        if (empty) beginReset(ch);
    }
}

void ChannelTable::beginReset(const std::shared_ptr<DataChannelImpl>& ch) {
    QR_ASSERT_ON(loop_);
    ch->resetSent_ = true;
    sctp_->resetStreams({static_cast<uint16_t>(ch->sid_)});
    std::weak_ptr<DataChannelImpl> weak = ch;
    ch->closeTimer_ = loop_.after(kCloseTimeoutMs, [this, weak] {
        if (auto c = weak.lock()) {
            c->closeTimer_ = 0;
            finish(c);
        }
    });
}

void ChannelTable::finish(const std::shared_ptr<DataChannelImpl>& ch) {
    QR_ASSERT_ON(loop_);
    if (ch->closeTimer_) {
        loop_.cancel(ch->closeTimer_);
        ch->closeTimer_ = 0;
    }
    ch->state_ = ChannelState::Closed;
    {
        std::lock_guard<std::mutex> lock(ch->queueMutex_);
        ch->queue_.clear();
        ch->buffered_ = 0;
    }
    if (ch->lowWaiting_) postLow(ch);
    if (ch->sid_ >= 0) {
        auto it = bySid_.find(static_cast<uint16_t>(ch->sid_));
        if (it != bySid_.end() && it->second == ch) bySid_.erase(it);
    }
    if (!ch->closeFired_.exchange(true)) host_.postCallback([ch] { ch->fireClose(); });
}

void ChannelTable::closeAll() {
    QR_ASSERT_ON(loop_);
    for (auto& ch : channels_) {
        if (ch->state_.load() != ChannelState::Closed) finish(ch);
    }
}

std::shared_ptr<DataChannelImpl> ChannelTable::bySid(uint16_t sid) const {
    QR_ASSERT_ON(loop_);
    auto it = bySid_.find(sid);
    return it == bySid_.end() ? nullptr : it->second;
}

void ChannelTable::onSctpConnected() {
    QR_ASSERT_ON(loop_);
    sctpUp_ = true;
    for (auto& ch : channels_) {
        if (ch->remote_ || ch->sid_ < 0 || ch->state_.load() == ChannelState::Closed) continue;
        queueOpen(*ch);
    }
    pump();
}

void ChannelTable::onSctpClosed() {
    sctpUp_ = false;
    closeAll();
}

void ChannelTable::onSctpMessage(uint16_t sid, uint32_t ppid, std::string data) {
    QR_ASSERT_ON(loop_);
    auto ch = bySid(sid);
    if (ppid == dcep::kPpidDcep) {
        handleDcep(ch, sid, data);
        return;
    }
    if (!ch || ch->state_.load() == ChannelState::Closed) return;
    if (ch->state_.load() == ChannelState::Connecting) {
        // Data before the ACK acknowledges the channel (RFC 8832, 6).
        ch->state_ = ChannelState::Open;
        host_.postCallback([ch] { ch->fireOpen(); });
    }
    Message m;
    switch (ppid) {
        case dcep::kPpidString:
        case dcep::kPpidStringPartial:
            m.binary = false;
            m.data = std::move(data);
            break;
        case dcep::kPpidBinary:
        case dcep::kPpidBinaryPartial:
            m.binary = true;
            m.data = std::move(data);
            break;
        case dcep::kPpidStringEmpty:
            m.binary = false;
            break;
        case dcep::kPpidBinaryEmpty:
            m.binary = true;
            break;
        default:
            return;
    }
    // Counted until its handler returns: a slow handler holds reading back
    // (acceptingData()).
    uint64_t cost = m.data.size() + ReceiveBacklog::kPerMessage;
    backlog_->add(cost);
    host_.postCallback([backlog = backlog_, ch, cost, m = std::move(m)] {
        ch->fireMessage(m);
        backlog->release(cost);
    });
}

bool ChannelTable::acceptingData() {
    QR_ASSERT_ON(loop_);
    return backlog_->accepting();
}

void ChannelTable::handleDcep(const std::shared_ptr<DataChannelImpl>& ch, uint16_t sid,
                              const std::string& data) {
    QR_ASSERT_ON(loop_);
    auto msg = dcep::parse(data);
    if (!msg) return;
    if (std::holds_alternative<dcep::Ack>(*msg)) {
        if (ch && !ch->remote_ && ch->state_.load() == ChannelState::Connecting) {
            ch->state_ = ChannelState::Open;
            host_.postCallback([ch] { ch->fireOpen(); });
        }
        return;
    }
    const auto& open = std::get<dcep::Open>(*msg);
    // The peer opens on streams of its own parity only, and once per stream.
    bool ourParity = (sid % 2 == 0) == (role_ == DtlsTransport::Role::Client);
    if (ch || ourParity || channels_.size() >= kMaxChannels) {
        sctp_->resetStreams({sid});
        return;
    }
    auto remote = std::make_shared<DataChannelImpl>(link_, open.label, open.protocol);
    remote->remote_ = true;
    remote->sid_ = sid;
    remote->publicId_ = sid;
    remote->maxMessageSize_ = maxMessageSize_.load();
    remote->state_ = ChannelState::Open;
    channels_.push_back(remote);
    bySid_[sid] = remote;
    {
        std::lock_guard<std::mutex> lock(remote->queueMutex_);
        remote->queue_.push_front({dcep::kPpidDcep, dcep::serializeAck(), false});
    }
    host_.postCallback([cb = host_.channelHandler(), remote] {
        if (cb) cb(remote);
        remote->fireOpen();
    });
    pump();
}

void ChannelTable::onSctpIncomingReset(const std::vector<uint16_t>& sids) {
    QR_ASSERT_ON(loop_);
    for (uint16_t sid : sids) {
        auto ch = bySid(sid);
        if (!ch) continue;
        // The peer closed the channel: close our direction too.
        if (!ch->resetSent_ && sctp_) {
            ch->resetSent_ = true;
            sctp_->resetStreams({sid});
        }
        finish(ch);
    }
}

void ChannelTable::onSctpWritable() {
    QR_ASSERT_ON(loop_);
    if (!sctpBlocked_) return;
    sctpBlocked_ = false;
    pump();
}

}  // namespace qr::rtc
