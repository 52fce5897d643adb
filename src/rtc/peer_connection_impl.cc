#include "rtc/peer_connection_impl.h"

#include <fmt/core.h>
#include <openssl/rand.h>

#include "base/log.h"
#include "rtc/dcep.h"

namespace qr::rtc {
namespace {

constexpr uint16_t kSctpPort = 5000;
// A send queue larger than this per channel is refused: the application is
// not looking at bufferedAmount, and memory is finite.
constexpr uint64_t kMaxQueued = 64ull * 1024 * 1024;
constexpr size_t kMaxEarlyDtls = 32;
// After we reset a channel's outgoing stream, the peer resets its own; a
// peer that never does still gets its channel closed after this.
constexpr unsigned kCloseTimeoutMs = 3000;

}  // namespace

// ---- DataChannelImpl ------------------------------------------------------

DataChannelImpl::DataChannelImpl(std::shared_ptr<ChannelLink> link, std::string label,
                                 std::string protocol)
    : label_(std::move(label)), protocol_(std::move(protocol)), link_(std::move(link)) {}

Error DataChannelImpl::sendText(std::string_view text) {
    return send(text.empty() ? dcep::kPpidStringEmpty : dcep::kPpidString, text, false);
}

Error DataChannelImpl::sendBinary(std::string_view bytes) {
    return send(bytes.empty() ? dcep::kPpidBinaryEmpty : dcep::kPpidBinary, bytes, true);
}

Error DataChannelImpl::send(uint32_t ppid, std::string_view bytes, bool) {
    if (readyState() != ChannelState::Open)
        return Error(fmt::format("data channel {:?} is not open", label_));
    uint64_t max = maxMessageSize();
    if (max != 0 && bytes.size() > max)
        return Error(
            fmt::format("message of {} bytes exceeds the remote maximum message size of {}",
                        bytes.size(), max));
    if (bytes.size() > SctpTransport::kSendBuffer)
        return Error(fmt::format("message of {} bytes exceeds the send buffer of {}", bytes.size(),
                                 SctpTransport::kSendBuffer));
    std::lock_guard<std::mutex> lock(link_->mutex);
    if (!link_->pc) return Error("peer connection closed");
    return link_->pc->enqueue(*this, ppid, bytes);
}

void DataChannelImpl::onOpen(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    onOpen_ = std::move(cb);
}

void DataChannelImpl::onClose(std::function<void()> cb) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    onClose_ = std::move(cb);
}

void DataChannelImpl::onMessage(std::function<void(const Message&)> cb) {
    std::lock_guard<std::mutex> lock(callbacksMutex_);
    onMessage_ = std::move(cb);
}

void DataChannelImpl::close() {
    ChannelState s = state_.load();
    while (s == ChannelState::Connecting || s == ChannelState::Open) {
        if (state_.compare_exchange_weak(s, ChannelState::Closing)) {
            std::lock_guard<std::mutex> lock(link_->mutex);
            if (link_->pc) link_->pc->requestChannelClose(shared_from_this());
            return;
        }
    }
}

std::optional<uint16_t> DataChannelImpl::id() const {
    int id = publicId_.load();
    if (id < 0) return std::nullopt;
    return static_cast<uint16_t>(id);
}

void DataChannelImpl::fireOpen() {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        cb = onOpen_;
    }
    if (cb && state_.load() == ChannelState::Open) cb();
}

void DataChannelImpl::fireMessage(const Message& m) {
    std::function<void(const Message&)> cb;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        cb = onMessage_;
    }
    if (cb) cb(m);
}

void DataChannelImpl::fireClose() {
    std::function<void()> cb;
    {
        std::lock_guard<std::mutex> lock(callbacksMutex_);
        cb = std::move(onClose_);
        // Nothing fires after close: dropping the callbacks also breaks the
        // cycles of callbacks that hold their own channel.
        onOpen_ = nullptr;
        onMessage_ = nullptr;
        onClose_ = nullptr;
    }
    if (cb) cb();
}

// ---- PeerConnectionImpl: application side --------------------------------

PeerConnectionImpl::PeerConnectionImpl(const Configuration& config, const Options& options)
    : config_(config), options_(options), link_(std::make_shared<ChannelLink>()) {}

Result<std::shared_ptr<PeerConnectionImpl>> PeerConnectionImpl::create(const Configuration& config,
                                                                       const Options& options) {
    std::shared_ptr<PeerConnectionImpl> pc(new PeerConnectionImpl(config, options));
    if (Error e = pc->init()) {
        pc->close();
        return e;
    }
    return pc;
}

Error PeerConnectionImpl::init() {
    auto cert = Certificate::generate();
    if (!cert) return cert.error();
    cert_ = *cert;
    RAND_bytes(reinterpret_cast<unsigned char*>(&sessionId_), sizeof sessionId_);
    sessionId_ &= 0x7fffffffffffffffull;  // SDP's o= session id is a positive 63-bit number
    link_->pc = this;
    loop_ = std::make_unique<EventLoop>();
    ioLoop_ = std::make_unique<EventLoop>();
    callbacks_ = std::make_unique<CallbackQueue>();
    Error result;
    ioLoop_->invoke([&] {
        IceTransport::Listener* listener = this;
        auto ice =
            IceTransport::create(*ioLoop_, listener,
                                 options_.role == Role::Offerer ? IceTransport::Mode::Controlling
                                                                : IceTransport::Mode::Controlled,
                                 options_.candidatePolicy);
        if (!ice) {
            result = ice.error();
            return;
        }
        ice_ = std::move(*ice);
    });
    return result;
}

PeerConnectionImpl::~PeerConnectionImpl() { close(); }

void PeerConnectionImpl::onLocalCandidate(
    std::function<void(const std::optional<IceCandidate>&)> cb) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    if (!closed_) onCandidate_ = std::move(cb);
}

void PeerConnectionImpl::onStateChange(std::function<void(PeerState)> cb) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    if (!closed_) onState_ = std::move(cb);
}

void PeerConnectionImpl::onDataChannel(std::function<void(DataChannelPtr)> cb) {
    std::lock_guard<std::mutex> lock(handlersMutex_);
    if (!closed_) onChannel_ = std::move(cb);
}

Result<DataChannelPtr> PeerConnectionImpl::createDataChannel(const std::string& label) {
    if (closed_) return Error("peer connection closed");
    if (label.size() > 65535) return Error("data channel label too long");
    Result<DataChannelPtr> result = Error("peer connection closed");
    loop_->invoke([&] {
        if (closed_) return;
        if (offerCreated_ || remoteSet_) {
            result = Error("data channels must be created before the offer");
            return;
        }
        if (channels_.size() >= 512) {
            result = Error("too many data channels");
            return;
        }
        auto ch = std::make_shared<DataChannelImpl>(link_, label, "");
        channels_.push_back(ch);
        result = DataChannelPtr(ch);
    });
    return result;
}

Result<SessionDescription> PeerConnectionImpl::createOffer() {
    if (closed_) return Error("peer connection closed");
    if (options_.role != Role::Offerer) return Error("createOffer: this connection answers");
    Result<SessionDescription> result = Error("peer connection closed");
    loop_->invoke([&] {
        if (closed_ || !ice_) return;
        offerCreated_ = true;
        sdp::LocalTransport local{ice_->ufrag(), ice_->pwd(), cert_->fingerprintSha256(),
                                  sdp::Setup::Actpass};
        // A media transport adds its sections here, before the data section.
        std::vector<sdp::Section> sections{sdp::applicationSection(localMid_)};
        result = SessionDescription{SdpType::Offer, sdp::write(local, sessionId_, sections)};
    });
    return result;
}

Result<SessionDescription> PeerConnectionImpl::createAnswer() {
    if (closed_) return Error("peer connection closed");
    if (options_.role != Role::Answerer) return Error("createAnswer: not in answer mode");
    Result<SessionDescription> result = Error("peer connection closed");
    loop_->invoke([&] {
        if (closed_ || !ice_) return;
        if (!remote_) {
            result = Error("createAnswer: no remote offer");
            return;
        }
        sdp::Setup setup =
            dtlsRole_ == DtlsTransport::Role::Client ? sdp::Setup::Active : sdp::Setup::Passive;
        sdp::LocalTransport local{ice_->ufrag(), ice_->pwd(), cert_->fingerprintSha256(), setup};
        result = SessionDescription{
            SdpType::Answer,
            sdp::write(local, sessionId_, {sdp::applicationSection(remote_->dataMid)})};
    });
    return result;
}

Error PeerConnectionImpl::setLocalDescription(const SessionDescription& d) {
    if (closed_) return Error("peer connection closed");
    SdpType want = options_.role == Role::Offerer ? SdpType::Offer : SdpType::Answer;
    if (d.type != want)
        return Error(
            fmt::format("set local description: a {} cannot be set here", sdpTypeName(d.type)));
    Error result("peer connection closed");
    loop_->invoke([&] {
        if (closed_ || !ice_) return;
        if (want == SdpType::Offer && !offerCreated_) {
            result = Error("set local description: create the offer first");
            return;
        }
        if (want == SdpType::Answer && !remote_) {
            result = Error("set local description: no remote offer");
            return;
        }
        result = Error();
        if (localSet_) return;
        localSet_ = true;
        ioLoop_->invoke([&] { ice_->gather(config_.iceServers); });
        updateState();
    });
    return result;
}

Error PeerConnectionImpl::setRemoteDescription(const SessionDescription& d) {
    if (closed_) return Error("peer connection closed");
    SdpType want = options_.role == Role::Offerer ? SdpType::Answer : SdpType::Offer;
    if (d.type != want)
        return Error(fmt::format("remote description of type {:?} refused: only an {} is accepted",
                                 sdpTypeName(d.type), sdpTypeName(want)));
    auto parsed = sdp::parse(d.sdp);
    if (!parsed) return parsed.error();
    auto transport = sdp::readTransport(*parsed);
    if (!transport) return transport.error();
    Error result("peer connection closed");
    loop_->invoke([&] {
        if (closed_ || !ice_) return;
        applyRemote(*transport, &result);
    });
    return result;
}

Error PeerConnectionImpl::addRemoteCandidate(const IceCandidate& c) {
    if (closed_) return Error("peer connection closed");
    std::string_view text = c.candidate;
    if (text.substr(0, 2) == "a=") text.remove_prefix(2);
    if (!text.empty() && text.substr(0, 10) != "candidate:")
        return Error(fmt::format("add candidate: not a candidate: {:?}", c.candidate));
    Error result("peer connection closed");
    loop_->invoke([&] {
        if (closed_ || !ice_) return;
        result = Error();
        if (!remoteSet_) {
            pendingCandidates_.push_back(c);
            return;
        }
        ioLoop_->invoke([&] {
            if (c.candidate.empty())
                ice_->remoteGatheringDone();
            else
                result = ice_->addRemoteCandidate(c.candidate);
        });
    });
    return result;
}

Error PeerConnectionImpl::enqueue(DataChannelImpl& ch, uint32_t ppid, std::string_view bytes) {
    if (closed_) return Error("peer connection closed");
    {
        std::lock_guard<std::mutex> lock(ch.queueMutex_);
        if (ch.readyState() != ChannelState::Open)
            return Error(fmt::format("data channel {:?} is not open", ch.label_));
        if (ch.buffered_.load() + bytes.size() > kMaxQueued)
            return Error("data channel send queue is full");
        ch.queue_.push_back({ppid, std::string(bytes), true});
        ch.buffered_.fetch_add(bytes.size());
    }
    wakePump();
    return {};
}

void PeerConnectionImpl::requestChannelClose(std::shared_ptr<DataChannelImpl> ch) {
    loop_->post([this, ch] {
        if (closed_) return;
        if (ch->sid_ < 0 || !sctp_ || !sctp_->connected()) {
            finishChannel(ch);
            return;
        }
        // Queued messages go out first; the pump starts the reset when the
        // queue is empty.
        wakePump();
    });
}

void PeerConnectionImpl::close() {
    {
        std::unique_lock<std::mutex> lock(closeMutex_);
        if (closeStage_ == CloseStage::Closed) return;
        if (closeStage_ == CloseStage::Closing) {
            // Inside a callback, the closer on another thread waits for this
            // very callback: do not wait for it.
            if (callbacks_ && callbacks_->onThread()) return;
            closeDone_.wait(lock, [&] { return closeStage_ == CloseStage::Closed; });
            return;
        }
        closeStage_ = CloseStage::Closing;
    }
    doClose();
    {
        std::lock_guard<std::mutex> lock(closeMutex_);
        closeStage_ = CloseStage::Closed;
    }
    closeDone_.notify_all();
}

void PeerConnectionImpl::doClose() {
    closed_ = true;
    {
        // Wait for channel calls in progress; none reaches us afterwards.
        std::lock_guard<std::mutex> lock(link_->mutex);
        link_->pc = nullptr;
    }
    std::vector<std::shared_ptr<DataChannelImpl>> channels;
    if (loop_) {
        loop_->invoke([&] {
            if (sctp_) sctp_->stop();
            for (auto& ch : channels_) {
                loop_->cancel(ch->closeTimer_);
                ch->closeTimer_ = 0;
            }
            channels = channels_;
        });
    }
    if (ioLoop_) {
        ioLoop_->invoke([&] {
            if (ioDtls_) ioDtls_->stop();
            if (ice_) ice_->stop();
        });
    }
    if (loop_) loop_->stop();
    if (ioLoop_) ioLoop_->stop();
    state_ = PeerState::Closed;
    std::vector<std::function<void()>> last;
    for (auto& ch : channels) {
        ch->state_ = ChannelState::Closed;
        {
            std::lock_guard<std::mutex> lock(ch->queueMutex_);
            ch->queue_.clear();
            ch->buffered_ = 0;
        }
        if (!ch->closeFired_.exchange(true)) last.push_back([ch] { ch->fireClose(); });
    }
    std::function<void(PeerState)> onState;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        onState = std::move(onState_);
        onState_ = nullptr;
        onCandidate_ = nullptr;
        onChannel_ = nullptr;
    }
    if (onState) last.push_back([onState] { onState(PeerState::Closed); });
    if (callbacks_) callbacks_->finish(std::move(last));
    // The loop has stopped: the transports can go on this thread.
    sctp_.reset();
    dtls_.reset();
    ioDtls_.reset();
    ice_.reset();
    channels_.clear();
    bySid_.clear();
}

void PeerConnectionImpl::post(std::function<void()> fn) {
    if (!closed_) callbacks_->post(std::move(fn));
}

// ---- control thread (I/O thread where a function says so) ----------------

void PeerConnectionImpl::applyRemote(const sdp::Transport& t, Error* result) {
    if (remoteSet_) {
        *result = Error("remote description already set");
        return;
    }
    if (options_.role == Role::Offerer && !localSet_) {
        *result = Error("set remote description: no local offer");
        return;
    }
    Error credentials;
    ioLoop_->invoke([&] { credentials = ice_->setRemoteCredentials(t.iceUfrag, t.icePwd); });
    if (credentials) {
        *result = credentials;
        return;
    }
    if (options_.role == Role::Offerer)
        dtlsRole_ = t.setup == sdp::Setup::Passive ? DtlsTransport::Role::Client
                                                   : DtlsTransport::Role::Server;
    else if (t.setup == sdp::Setup::Active)
        dtlsRole_ = DtlsTransport::Role::Server;
    else if (t.setup == sdp::Setup::Passive)
        dtlsRole_ = DtlsTransport::Role::Client;
    else
        dtlsRole_ = options_.answerSetup == AnswerSetup::Active ? DtlsTransport::Role::Client
                                                                : DtlsTransport::Role::Server;
    remote_ = t;
    remoteSet_ = true;
    remoteMaxMessageSize_ = t.maxMessageSize;
    // Stream ids: even for the DTLS client, odd for the server (RFC 8832).
    uint16_t sid = dtlsRole_ == DtlsTransport::Role::Client ? 0 : 1;
    for (auto& ch : channels_) {
        ch->sid_ = sid;
        ch->publicId_ = sid;
        ch->maxMessageSize_ = t.maxMessageSize;
        bySid_[sid] = ch;
        sid = static_cast<uint16_t>(sid + 2);
    }
    DtlsTransport::Listener* listener = this;
    auto dtls = std::make_shared<DtlsTransport>(
        *ioLoop_, cert_, [ice = ice_.get()](const uint8_t* d, size_t n) { return ice->send(d, n); },
        listener);
    dtls_ = dtls;
    Error started;
    ioLoop_->invoke([&] {
        ioDtls_ = dtls;
        if (ioIceConnected_) dtls->onIceConnected();
        started = dtls->start(dtlsRole_, t.fingerprintAlgorithm, t.fingerprint);
        if (started) return;
        std::deque<std::string> early;
        early.swap(earlyDtls_);
        for (const auto& d : early)
            dtls->handleDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    });
    if (started) {
        *result = started;
        dtlsFailed_ = true;
        updateState();
        return;
    }
    *result = Error();
    std::vector<IceCandidate> pending;
    pending.swap(pendingCandidates_);
    ioLoop_->invoke([&] {
        for (const auto& c : t.candidates) ice_->addRemoteCandidate(c);
        bool done = t.endOfCandidates;
        for (const auto& c : pending) {
            if (c.candidate.empty())
                done = true;
            else
                ice_->addRemoteCandidate(c.candidate);
        }
        if (done) ice_->remoteGatheringDone();
    });
    updateState();
}

void PeerConnectionImpl::wakePump() {
    if (pumpScheduled_.exchange(true)) return;
    loop_->post([this] {
        pumpScheduled_ = false;
        pump();
    });
}

void PeerConnectionImpl::pump() {
    if (closed_ || !sctp_ || !sctp_->connected()) return;
    size_t n = channels_.size();
    bool progress = true;
    while (progress && !sctpBlocked_) {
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
            if (out.counted) ch->buffered_.fetch_sub(out.data.size());
            progress = true;
        }
    }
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

void PeerConnectionImpl::beginReset(const std::shared_ptr<DataChannelImpl>& ch) {
    ch->resetSent_ = true;
    sctp_->resetStreams({static_cast<uint16_t>(ch->sid_)});
    std::weak_ptr<DataChannelImpl> weak = ch;
    ch->closeTimer_ = loop_->after(kCloseTimeoutMs, [this, weak] {
        if (auto c = weak.lock()) {
            c->closeTimer_ = 0;
            finishChannel(c);
        }
    });
}

void PeerConnectionImpl::finishChannel(const std::shared_ptr<DataChannelImpl>& ch) {
    if (ch->closeTimer_) {
        loop_->cancel(ch->closeTimer_);
        ch->closeTimer_ = 0;
    }
    ch->state_ = ChannelState::Closed;
    {
        std::lock_guard<std::mutex> lock(ch->queueMutex_);
        ch->queue_.clear();
        ch->buffered_ = 0;
    }
    if (ch->sid_ >= 0) {
        auto it = bySid_.find(static_cast<uint16_t>(ch->sid_));
        if (it != bySid_.end() && it->second == ch) bySid_.erase(it);
    }
    if (!ch->closeFired_.exchange(true)) post([ch] { ch->fireClose(); });
}

void PeerConnectionImpl::closeAllChannels() {
    for (auto& ch : channels_) {
        if (ch->state_.load() != ChannelState::Closed) finishChannel(ch);
    }
}

void PeerConnectionImpl::updateState() {
    PeerState s;
    if (closed_)
        s = PeerState::Closed;
    else if (iceState_ == IceTransport::State::Failed || dtlsFailed_)
        s = PeerState::Failed;
    else if (iceState_ == IceTransport::State::Disconnected || dtlsClosed_)
        s = PeerState::Disconnected;
    else if (iceState_ == IceTransport::State::Connected && dtlsConnected_)
        s = PeerState::Connected;
    else if (remoteSet_ || iceState_ != IceTransport::State::New)
        s = PeerState::Connecting;
    else
        s = PeerState::New;
    state_ = s;
    if (s == reported_) return;
    reported_ = s;
    std::function<void(PeerState)> cb;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        cb = onState_;
    }
    if (cb) post([cb, s] { cb(s); });
}

std::shared_ptr<DataChannelImpl> PeerConnectionImpl::channelBySid(uint16_t sid) const {
    auto it = bySid_.find(sid);
    return it == bySid_.end() ? nullptr : it->second;
}

void PeerConnectionImpl::onLocalCandidate(const std::string& candidate) {
    std::function<void(const std::optional<IceCandidate>&)> cb;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        cb = onCandidate_;
    }
    if (!cb) return;
    IceCandidate c{candidate, localMid_, 0, std::nullopt};
    post([cb, c] { cb(c); });
}

void PeerConnectionImpl::onGatheringDone() {
    std::function<void(const std::optional<IceCandidate>&)> cb;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        cb = onCandidate_;
    }
    if (cb) post([cb] { cb(std::nullopt); });
}

void PeerConnectionImpl::onIceState(IceTransport::State s) {
    ioIceConnected_ = s == IceTransport::State::Connected;
    if (ioIceConnected_ && ioDtls_) ioDtls_->onIceConnected();
    loop_->post([this, s] {
        iceState_ = s;
        if (s == IceTransport::State::Failed) closeAllChannels();
        updateState();
    });
}

void PeerConnectionImpl::onIcePacket(const uint8_t* data, size_t len) {
    if (len == 0) return;
    uint8_t first = data[0];
    if (first >= 20 && first <= 63) {
        if (ioDtls_) {
            ioDtls_->handleDatagram(data, len);
        } else if (earlyDtls_.size() < kMaxEarlyDtls) {
            // DTLS can start before the answer tells us our role.
            earlyDtls_.emplace_back(reinterpret_cast<const char*>(data), len);
        }
    }
    // 128..191 is RTP/RTCP: the media transport's, none here yet.
}

void PeerConnectionImpl::onDtlsConnected() {
    loop_->post([this] {
        dtlsConnected_ = true;
        SctpTransport::Listener* listener = this;
        auto sctp = SctpTransport::create(*loop_, dtls_, listener, kSctpPort,
                                          remote_ ? remote_->sctpPort : kSctpPort);
        if (!sctp)
            log::printf("warning: rtc: {}", sctp.error().text());
        else
            sctp_ = *sctp;
        updateState();
        drainSctpInput();
    });
}

void PeerConnectionImpl::onDtlsFailed(const Error& e) {
    log::printf("warning: rtc: {}", e.text());
    loop_->post([this] {
        dtlsFailed_ = true;
        closeAllChannels();
        updateState();
    });
}

void PeerConnectionImpl::onDtlsClosed() {
    loop_->post([this] {
        dtlsClosed_ = true;
        closeAllChannels();
        updateState();
    });
}

void PeerConnectionImpl::onDtlsData(const uint8_t* data, size_t len) {
    bool schedule = false;
    {
        std::lock_guard<std::mutex> lock(sctpInputMutex_);
        // Bounded: SCTP's own window keeps it far below this in practice.
        if (sctpInput_.bytes.size() >= (64u << 20)) return;
        sctpInput_.bytes.insert(sctpInput_.bytes.end(), data, data + len);
        sctpInput_.ends.push_back(sctpInput_.bytes.size());
        schedule = !sctpInputScheduled_;
        sctpInputScheduled_ = true;
    }
    if (schedule) loop_->post([this] { drainSctpInput(); });
}

void PeerConnectionImpl::drainSctpInput() {
    if (!sctp_) return;  // kept until the transport exists
    // The two batches trade places, so that their memory is reused.
    {
        std::lock_guard<std::mutex> lock(sctpInputMutex_);
        std::swap(sctpInput_, sctpDraining_);
        sctpInputScheduled_ = false;
    }
    size_t start = 0;
    for (size_t end : sctpDraining_.ends) {
        sctp_->handleData(sctpDraining_.bytes.data() + start, end - start);
        start = end;
    }
    sctpDraining_.bytes.clear();
    sctpDraining_.ends.clear();
}

void PeerConnectionImpl::onSctpConnected() {
    for (auto& ch : channels_) {
        if (ch->remote_ || ch->sid_ < 0 || ch->state_.load() == ChannelState::Closed) continue;
        dcep::Open open;
        open.label = ch->label_;
        open.protocol = ch->protocol_;
        std::lock_guard<std::mutex> lock(ch->queueMutex_);
        ch->queue_.push_front({dcep::kPpidDcep, dcep::serialize(open), false});
    }
    pump();
}

void PeerConnectionImpl::onSctpClosed() { closeAllChannels(); }

void PeerConnectionImpl::onSctpMessage(uint16_t sid, uint32_t ppid, std::string data) {
    auto ch = channelBySid(sid);
    if (ppid == dcep::kPpidDcep) {
        handleDcep(ch, sid, data);
        return;
    }
    if (!ch || ch->state_.load() == ChannelState::Closed) return;
    if (ch->state_.load() == ChannelState::Connecting) {
        // Data before the ACK acknowledges the channel (RFC 8832, 6).
        ch->state_ = ChannelState::Open;
        post([ch] { ch->fireOpen(); });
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
    post([ch, m = std::move(m)] { ch->fireMessage(m); });
}

void PeerConnectionImpl::handleDcep(const std::shared_ptr<DataChannelImpl>& ch, uint16_t sid,
                                    const std::string& data) {
    auto msg = dcep::parse(data);
    if (!msg) return;
    if (std::holds_alternative<dcep::Ack>(*msg)) {
        if (ch && !ch->remote_ && ch->state_.load() == ChannelState::Connecting) {
            ch->state_ = ChannelState::Open;
            post([ch] { ch->fireOpen(); });
        }
        return;
    }
    const auto& open = std::get<dcep::Open>(*msg);
    // The peer opens on streams of its own parity only, and once per stream.
    bool ourParity = (sid % 2 == 0) == (dtlsRole_ == DtlsTransport::Role::Client);
    if (ch || ourParity || channels_.size() >= 1024) {
        sctp_->resetStreams({sid});
        return;
    }
    auto remote = std::make_shared<DataChannelImpl>(link_, open.label, open.protocol);
    remote->remote_ = true;
    remote->sid_ = sid;
    remote->publicId_ = sid;
    remote->maxMessageSize_ = remoteMaxMessageSize_.load();
    remote->state_ = ChannelState::Open;
    channels_.push_back(remote);
    bySid_[sid] = remote;
    {
        std::lock_guard<std::mutex> lock(remote->queueMutex_);
        remote->queue_.push_front({dcep::kPpidDcep, dcep::serializeAck(), false});
    }
    std::function<void(DataChannelPtr)> cb;
    {
        std::lock_guard<std::mutex> lock(handlersMutex_);
        cb = onChannel_;
    }
    post([cb, remote] {
        if (cb) cb(remote);
        remote->fireOpen();
    });
    pump();
}

void PeerConnectionImpl::onSctpIncomingReset(const std::vector<uint16_t>& sids) {
    for (uint16_t sid : sids) {
        auto ch = channelBySid(sid);
        if (!ch) continue;
        // The peer closed the channel: close our direction too.
        if (!ch->resetSent_ && sctp_) {
            ch->resetSent_ = true;
            sctp_->resetStreams({sid});
        }
        finishChannel(ch);
    }
}

void PeerConnectionImpl::onSctpWritable() {
    if (!sctpBlocked_) return;
    sctpBlocked_ = false;
    pump();
}

// ---- factory -------------------------------------------------------------------

namespace {

class Factory final : public PeerConnectionFactory {
  public:
    explicit Factory(Options o) : options_(o) {}
    Result<PeerConnectionPtr> create(const Configuration& config) override {
        auto pc = PeerConnectionImpl::create(config, options_);
        if (!pc) return pc.error();
        return PeerConnectionPtr(*pc);
    }

  private:
    Options options_;
};

}  // namespace

std::shared_ptr<PeerConnectionFactory> makeFactory(Options options) {
    return std::make_shared<Factory>(options);
}

}  // namespace qr::rtc
