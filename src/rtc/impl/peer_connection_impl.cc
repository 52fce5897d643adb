#include "rtc/impl/peer_connection_impl.h"

#include <fmt/core.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>

#include "base/log.h"
#include "rtc/impl/link_transport.h"
#include "rtc/impl/media_section.h"
#include "rtc/impl/rtcp.h"
#include "rtc/impl/threads.h"

namespace qr::rtc {
namespace {

constexpr uint16_t kSctpPort = 5000;
constexpr size_t kMaxEarlyDtls = 32;
constexpr unsigned kReportIntervalMs = 1000;
constexpr char kVideoMid[] = "0";
constexpr char kDataMidAfterVideo[] = "1";

template <class T>
T randomValue() {
    T v{};
    RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
    return v;
}

std::string randomCname() {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (int i = 0; i < 16; ++i) out += kAlphabet[randomValue<uint8_t>() % 64];
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

// ---- PeerConnectionImpl: application side --------------------------------

PeerConnectionImpl::PeerConnectionImpl(const Configuration& config, const Options& options)
    : config_(config),
      options_(options),
      sctpInput_([this] { loop_->post([this] { drainSctpInput(); }); }) {}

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
    loop_ = std::make_unique<EventLoop>("qr-rtc-ctl");
    ChannelTable::Host& host = *this;
    channels_ = std::make_unique<ChannelTable>(*loop_, host);
    ioLoop_ = std::make_unique<EventLoop>("qr-rtc-io");
    callbacks_ = std::make_unique<CallbackQueue>();
    Error result;
    ioLoop_->invoke([&] {
        DatagramTransport::Listener* listener = this;
        if (options_.link) {
            ice_ = std::make_unique<LinkTransport>(*ioLoop_, listener, options_.link);
            return;
        }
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

// A handler set after close() began is dropped by the clear() that close()
// makes, so none is ever called.
void PeerConnectionImpl::onLocalCandidate(
    std::function<void(const std::optional<IceCandidate>&)> cb) {
    if (!closed()) handlers_.setCandidate(std::move(cb));
}

void PeerConnectionImpl::onStateChange(std::function<void(PeerState)> cb) {
    if (!closed()) handlers_.setState(std::move(cb));
}

void PeerConnectionImpl::onDataChannel(std::function<void(DataChannelPtr)> cb) {
    if (!closed()) handlers_.setChannel(std::move(cb));
}

Error PeerConnectionImpl::closedError() { return Error("peer connection closed"); }

template <class R, class Fn>
R PeerConnectionImpl::onControl(Fn&& fn) {
    R result = closedError();
    if (closed()) return result;
    loop_->invoke([&] {
        if (!closed() && ice_) result = fn();
    });
    return result;
}

Result<DataChannelPtr> PeerConnectionImpl::createDataChannel(const std::string& label) {
    if (closed()) return closedError();
    if (label.size() > 65535) return Error("data channel label too long");
    return onControl<Result<DataChannelPtr>>([&]() -> Result<DataChannelPtr> {
        // In between, the stream ids are not known yet (they follow the
        // DTLS role the answer fixes).
        if (negotiation_ != Negotiation::New && negotiation_ != Negotiation::Stable)
            return Error("data channels must be created before the offer or after the answer");
        return channels_->createLocal(label);
    });
}

Result<VideoTrackPtr> PeerConnectionImpl::addVideoTrack(const VideoTrackInit& init) {
    if (closed()) return closedError();
    if (!equalsIgnoringCase(init.mimeType, "video/H264"))
        return Error(fmt::format("add track: unsupported codec {:?}", init.mimeType));
    if (options_.role != Role::Offerer) return Error("add track: this connection answers");
    return onControl<Result<VideoTrackPtr>>([&]() -> Result<VideoTrackPtr> {
        if (negotiation_ != Negotiation::New)
            return Error("add track: the track must be added before the offer");
        if (video_) return Error("add track: the connection has a video track already");
        VideoTrackImpl::Identity id;
        id.ssrc = randomValue<uint32_t>();
        do {
            id.rtxSsrc = randomValue<uint32_t>();
        } while (id.rtxSsrc == id.ssrc);
        id.firstSequence = randomValue<uint16_t>();
        id.firstRtxSequence = randomValue<uint16_t>();
        id.firstTimestamp = randomValue<uint32_t>();
        id.cname = randomCname();
        video_ = std::make_shared<VideoTrackImpl>(init, id);
        return VideoTrackPtr(video_);
    });
}

Result<SessionDescription> PeerConnectionImpl::createOffer() {
    if (closed()) return closedError();
    if (options_.role != Role::Offerer) return Error("createOffer: this connection answers");
    return onControl<Result<SessionDescription>>([&]() -> Result<SessionDescription> {
        if (negotiation_ == Negotiation::New) negotiation_ = Negotiation::OfferCreated;
        sdp::LocalTransport local{ice_->ufrag(), ice_->pwd(), cert_->fingerprintSha256(),
                                  sdp::Setup::Actpass};
        std::vector<sdp::Section> sections;
        if (video_) {
            sections.push_back(media::offerSection(video_->offer(kVideoMid)));
            sections.push_back(sdp::applicationSection(kDataMidAfterVideo));
        } else {
            sections.push_back(sdp::applicationSection(localMid_));
        }
        return SessionDescription{SdpType::Offer, sdp::write(local, sessionId_, sections)};
    });
}

Result<SessionDescription> PeerConnectionImpl::createAnswer() {
    if (closed()) return closedError();
    if (options_.role != Role::Answerer) return Error("createAnswer: not in answer mode");
    return onControl<Result<SessionDescription>>([&]() -> Result<SessionDescription> {
        if (!remote_) return Error("createAnswer: no remote offer");
        sdp::Setup setup =
            dtlsRole_ == DtlsTransport::Role::Client ? sdp::Setup::Active : sdp::Setup::Passive;
        sdp::LocalTransport local{ice_->ufrag(), ice_->pwd(), cert_->fingerprintSha256(), setup};
        std::vector<sdp::Section> sections;
        if (remoteVideo_) {
            media::AnswerChoice choice{options_.answerPacketizationMode,
                                       options_.answerTransportCc};
            sections.push_back(media::answerSection(
                *remoteVideo_, remoteVideo_->attribute("mid").value_or(kVideoMid), choice));
        }
        sections.push_back(sdp::applicationSection(remote_->dataMid));
        return SessionDescription{SdpType::Answer, sdp::write(local, sessionId_, sections)};
    });
}

Error PeerConnectionImpl::setLocalDescription(const SessionDescription& d) {
    if (closed()) return closedError();
    SdpType want = options_.role == Role::Offerer ? SdpType::Offer : SdpType::Answer;
    if (d.type != want)
        return Error(
            fmt::format("set local description: a {} cannot be set here", sdpTypeName(d.type)));
    return onControl<Error>([&] {
        if (want == SdpType::Offer && negotiation_ == Negotiation::New)
            return Error("set local description: create the offer first");
        if (want == SdpType::Answer && !remote_)
            return Error("set local description: no remote offer");
        if (localSet()) return Error();
        negotiation_ = want == SdpType::Offer ? Negotiation::HaveLocalOffer : Negotiation::Stable;
        ioLoop_->invoke([&] { ice_->gather(config_.iceServers); });
        updateState();
        return Error();
    });
}

Error PeerConnectionImpl::setRemoteDescription(const SessionDescription& d) {
    if (closed()) return closedError();
    SdpType want = options_.role == Role::Offerer ? SdpType::Answer : SdpType::Offer;
    if (d.type != want)
        return Error(fmt::format("remote description of type {:?} refused: only an {} is accepted",
                                 sdpTypeName(d.type), sdpTypeName(want)));
    auto parsed = sdp::parse(d.sdp);
    if (!parsed) return parsed.error();
    auto transport = sdp::readTransport(*parsed);
    if (!transport) return transport.error();
    return onControl<Error>([&] { return applyRemote(*transport, *parsed); });
}

Error PeerConnectionImpl::addRemoteCandidate(const IceCandidate& c) {
    if (closed()) return closedError();
    std::string_view text = c.candidate;
    if (text.substr(0, 2) == "a=") text.remove_prefix(2);
    if (!text.empty() && text.substr(0, 10) != "candidate:")
        return Error(fmt::format("add candidate: not a candidate: {:?}", c.candidate));
    return onControl<Error>([&] {
        Error result;
        if (!remoteSet()) {
            pendingCandidates_.push_back(c);
            return result;
        }
        ioLoop_->invoke([&] {
            if (c.candidate.empty())
                ice_->remoteGatheringDone();
            else
                result = ice_->addRemoteCandidate(c.candidate);
        });
        return result;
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
    if (channels_) channels_->detach();
    if (loop_) {
        loop_->invoke([&] {
            // Before the transports go: the track's writers stop using them.
            if (video_) video_->close();
            if (sctp_) sctp_->stop();
            if (channels_) channels_->cancelTimers();
        });
    }
    if (ioLoop_) {
        ioLoop_->invoke([&] {
            if (reportTimer_) ioLoop_->cancel(reportTimer_);
            reportTimer_ = 0;
            ioSrtp_.reset();
            if (ioDtls_) ioDtls_->stop();
            if (ice_) ice_->stop();
        });
    }
    if (loop_) loop_->stop();
    if (ioLoop_) ioLoop_->stop();
    state_ = PeerState::Closed;
    std::vector<std::function<void()>> last;
    // The control loop has stopped: what it owned belongs to this thread now.
    if (channels_) channels_->drop(last);
    std::function<void(PeerState)> onState = handlers_.clear();
    if (onState) last.push_back([onState] { onState(PeerState::Closed); });
    if (callbacks_) callbacks_->finish(std::move(last));
    // The loop has stopped: the transports can go on this thread.
    if (video_) video_->close();  // if the control loop had ended before
    sctp_.reset();
    dtls_.reset();
    ioDtls_.reset();
    ice_.reset();
}

void PeerConnectionImpl::postCallback(std::function<void()> fn) {
    if (!closed()) callbacks_->post(std::move(fn));
}

std::function<void(DataChannelPtr)> PeerConnectionImpl::channelHandler() {
    return handlers_.channel();
}

// ---- control thread (I/O thread where a function says so) ----------------

bool PeerConnectionImpl::localSet() const {
    return negotiation_ == Negotiation::HaveLocalOffer || negotiation_ == Negotiation::Stable;
}

bool PeerConnectionImpl::remoteSet() const {
    return negotiation_ == Negotiation::HaveRemoteOffer || negotiation_ == Negotiation::Stable;
}

Error PeerConnectionImpl::applyRemote(const sdp::Transport& t, const sdp::Description& d) {
    QR_ASSERT_ON(*loop_);
    if (remoteSet()) return Error("remote description already set");
    if (options_.role == Role::Offerer && !localSet())
        return Error("set remote description: no local offer");
    Error credentials;
    ioLoop_->invoke([&] { credentials = ice_->setRemoteCredentials(t.iceUfrag, t.icePwd); });
    if (credentials) return credentials;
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
    bool media = false;
    if (options_.role == Role::Offerer && video_) {
        media::Binding binding = media::bind(d, kVideoMid);
        video_->bind(binding);
        media = true;
    } else if (options_.role == Role::Answerer) {
        if (const sdp::Media* v = media::findVideo(d, kVideoMid); v && v->port != 0) {
            remoteVideo_ = *v;
            media = true;
        }
    }
    remote_ = t;
    negotiation_ =
        options_.role == Role::Offerer ? Negotiation::Stable : Negotiation::HaveRemoteOffer;
    remoteMaxMessageSize_ = t.maxMessageSize;
    channels_->assignStreamIds(dtlsRole_, t.maxMessageSize);
    DtlsTransport::Listener* listener = this;
    auto dtls = std::make_shared<DtlsTransport>(
        *ioLoop_, cert_, [ice = ice_.get()](const uint8_t* d, size_t n) { return ice->send(d, n); },
        [ice = ice_.get()](const Records& batch) { ice->sendBatch(batch); }, listener);
    dtls_ = dtls;
    Error started;
    ioLoop_->invoke([&] {
        ioDtls_ = dtls;
        ioMedia_ = media;
        ioDtlsRole_ = dtlsRole_;
        if (ioIceState_ == DatagramTransport::State::Connected) dtls->onIceConnected();
        started = dtls->start(dtlsRole_, t.fingerprintAlgorithm, t.fingerprint);
        if (started) return;
        std::deque<std::string> early;
        early.swap(earlyDtls_);
        for (const auto& d : early)
            dtls->handleDatagram(reinterpret_cast<const uint8_t*>(d.data()), d.size());
    });
    if (started) {
        dtlsReached(DtlsState::Failed);
        return started;
    }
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
    return {};
}

void PeerConnectionImpl::updateState() {
    QR_ASSERT_ON(*loop_);
    PeerState s;
    if (closed())
        s = PeerState::Closed;
    else if (iceState_ == DatagramTransport::State::Failed || dtlsState_ == DtlsState::Failed)
        s = PeerState::Failed;
    else if (iceState_ == DatagramTransport::State::Disconnected || dtlsState_ == DtlsState::Closed)
        s = PeerState::Disconnected;
    else if (iceState_ == DatagramTransport::State::Connected && dtlsState_ == DtlsState::Connected)
        s = PeerState::Connected;
    else if (remoteSet() || iceState_ != DatagramTransport::State::New)
        s = PeerState::Connecting;
    else
        s = PeerState::New;
    state_ = s;
    if (s == reported_) return;
    reported_ = s;
    std::function<void(PeerState)> cb = handlers_.state();
    if (cb) postCallback([cb, s] { cb(s); });
}

void PeerConnectionImpl::dtlsReached(DtlsState s) {
    QR_ASSERT_ON(*loop_);
    if (s > dtlsState_) dtlsState_ = s;
    updateState();
}

void PeerConnectionImpl::onLocalCandidate(const std::string& candidate) {
    auto cb = handlers_.candidate();
    if (!cb) return;
    IceCandidate c{candidate, localMid_, 0, std::nullopt};
    postCallback([cb, c] { cb(c); });
}

void PeerConnectionImpl::onGatheringDone() {
    QR_ASSERT_ON(*ioLoop_);
    auto cb = handlers_.candidate();
    if (cb) postCallback([cb] { cb(std::nullopt); });
}

void PeerConnectionImpl::onIceState(DatagramTransport::State s) {
    QR_ASSERT_ON(*ioLoop_);
    ioIceState_ = s;
    if (s == DatagramTransport::State::Connected && ioDtls_) ioDtls_->onIceConnected();
    loop_->post([this, s] {
        iceState_ = s;
        if (s == DatagramTransport::State::Failed) channels_->closeAll();
        updateState();
    });
}

void PeerConnectionImpl::onIcePacket(const uint8_t* data, size_t len) {
    QR_ASSERT_ON(*ioLoop_);
    if (len == 0) return;
    uint8_t first = data[0];
    if (first >= 20 && first <= 63) {
        if (ioDtls_) {
            ioDtls_->handleDatagram(data, len);
        } else if (earlyDtls_.size() < kMaxEarlyDtls) {
            // DTLS can start before the answer tells us our role.
            earlyDtls_.emplace_back(reinterpret_cast<const char*>(data), len);
        }
    } else if (first >= 128 && first <= 191) {
        onMediaPacket(data, len);
    }
}

void PeerConnectionImpl::onMediaPacket(const uint8_t* data, size_t len) {
    QR_ASSERT_ON(*ioLoop_);
    if (!ioSrtp_) return;
    mediaScratch_.assign(data, data + len);
    bool isRtcp = rtcp::isRtcp(mediaScratch_);
    if (isRtcp) {
        if (ioSrtp_->unprotectRtcp(mediaScratch_)) return;  // forged, replayed or broken
        if (video_)
            if (auto c = rtcp::parse(mediaScratch_)) video_->handleRtcp(*c);
    } else {
        // We send video and receive none: only the test answerer takes RTP.
        if (!options_.onMedia) return;
        if (ioSrtp_->unprotectRtp(mediaScratch_)) return;
    }
    if (options_.onMedia) options_.onMedia(mediaScratch_, isRtcp);
}

Error PeerConnectionImpl::startMedia() {
    QR_ASSERT_ON(*ioLoop_);
    if (!ioMedia_ || !ioDtls_) return {};
    auto srtp = SrtpSession::fromDtls(*ioDtls_, ioDtlsRole_ == DtlsTransport::Role::Client
                                                    ? SrtpSession::Side::DtlsClient
                                                    : SrtpSession::Side::DtlsServer);
    if (!srtp) return srtp.error();
    ioSrtp_ = std::shared_ptr<SrtpSession>(std::move(*srtp));
    if (video_) {
        DatagramTransport* ice = ice_.get();
        EventLoop* io = ioLoop_.get();
        video_->start(
            ioSrtp_, [ice](const uint8_t* d, size_t n) { return ice->send(d, n); },
            // The pacer arms its timer from the writing thread too: the
            // timer is made on the I/O thread, through its task queue,
            // so that what the timer holds is handed over under a lock
            // ThreadSanitizer sees (GLib's own it does not).
            [io](unsigned ms, std::function<void()> fn) {
                if (io->onLoopThread()) {
                    io->after(ms, std::move(fn));
                    return;
                }
                io->post([io, ms, fn = std::move(fn)]() mutable { io->after(ms, std::move(fn)); });
            });
        scheduleReport();
    }
    return {};
}

void PeerConnectionImpl::scheduleReport() {
    QR_ASSERT_ON(*ioLoop_);
    reportTimer_ = ioLoop_->after(kReportIntervalMs, [this] {
        reportTimer_ = 0;
        if (closed() || !video_) return;
        video_->sendReport();
        scheduleReport();
    });
}

Error PeerConnectionImpl::sendTestRtcp(std::span<const uint8_t> packet) {
    if (closed()) return closedError();
    Error result = Error("send rtcp: no SRTP session yet");
    ioLoop_->invoke([&] {
        if (!ioSrtp_ || !ice_) return;
        std::vector<uint8_t> bytes(packet.begin(), packet.end());
        result = ioSrtp_->protectRtcp(bytes);
        if (result) return;
        if (!ice_->send(bytes.data(), bytes.size())) result = Error("send rtcp: not sent");
    });
    return result;
}

void PeerConnectionImpl::onDtlsConnected() {
    QR_ASSERT_ON(*ioLoop_);
    // "connected" is reported only once the SRTP contexts exist.
    if (Error e = startMedia()) {
        onDtlsFailed(Error::wrap("srtp", e));
        return;
    }
    loop_->post([this] {
        auto sctp = SctpTransport::create(*loop_, dtls_, channels_->sctpListener(), kSctpPort,
                                          remote_ ? remote_->sctpPort : kSctpPort);
        if (!sctp) {
            log::printf("warning: rtc: {}", sctp.error().text());
        } else {
            sctp_ = *sctp;
            channels_->attach(sctp_);
        }
        dtlsReached(DtlsState::Connected);
        drainSctpInput();
    });
}

void PeerConnectionImpl::onDtlsFailed(const Error& e) {
    log::printf("warning: rtc: {}", e.text());
    loop_->post([this] {
        channels_->closeAll();
        dtlsReached(DtlsState::Failed);
    });
}

void PeerConnectionImpl::onDtlsClosed() {
    QR_ASSERT_ON(*ioLoop_);
    loop_->post([this] {
        channels_->closeAll();
        dtlsReached(DtlsState::Closed);
    });
}

void PeerConnectionImpl::onDtlsRecords(Records& records) {
    QR_ASSERT_ON(*ioLoop_);
    sctpInput_.add([&](Records& r) {
        // Bounded: SCTP's own window keeps it far below this in practice.
        if (r.bytes.size() >= (64u << 20)) return false;
        if (r.ends.empty()) {
            // Taken whole: no copy, and the I/O thread gets the drained
            // batch's memory back.
            std::swap(r, records);
            return true;
        }
        records.forEach([&](const uint8_t* d, size_t n) { r.append(d, n); });
        return true;
    });
}

void PeerConnectionImpl::drainSctpInput() {
    QR_ASSERT_ON(*loop_);
    if (!sctp_) return;  // kept until the transport exists
    // The two batches trade places, so that their memory is reused.
    sctpInput_.take(sctpDraining_);
    sctpDraining_.forEach([&](const uint8_t* d, size_t n) { sctp_->handleData(d, n); });
    sctpDraining_.clear();
}

}  // namespace qr::rtc
