// The real peer connection: ICE (libnice), DTLS (OpenSSL) and SCTP
// (usrsctp) bundled on one transport, with data channels opened in band.
//
// Threads (rtc/impl/threads.h names them): the control thread (loop_) owns the
// signaling state, SCTP and the channel table and decides the connection
// state; the I/O thread (ioLoop_) owns ICE and DTLS; the callback thread
// (callbacks_) runs every application callback. Application calls come from
// any thread and hop to the control thread with invoke(); the control
// thread hops to the I/O thread the same way, and the I/O thread only ever
// posts back.
// Datagrams from ICE are told apart by their first byte (RFC 7983): 20..63
// DTLS, 128..191 RTP/RTCP for a media transport, the rest dropped (STUN is
// handled inside libnice).
//
// With a video track, its m= section (mid "0") goes before the data section
// (mid "1") in createOffer(), the answer binds it in setRemoteDescription(),
// the SRTP session is made from DtlsTransport::exportSrtpKeyingMaterial()
// on the I/O thread as DTLS connects (before "connected" is reported),
// RTP/RTCP arrive in onIcePacket()'s 128..191 branch on the I/O thread and
// leave through IceTransport::send() on the same bundled pair; a sender
// report goes every second from the I/O thread. Without a track nothing of
// this exists and the offer has the application section alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/data_channel.h"
#include "rtc/impl/batch_queue.h"
#include "rtc/impl/callback_queue.h"
#include "rtc/impl/channel_table.h"
#include "rtc/impl/connection_handlers.h"
#include "rtc/impl/connection_options.h"
#include "rtc/impl/dtls_transport.h"
#include "rtc/impl/event_loop.h"
#include "rtc/impl/ice_transport.h"
#include "rtc/impl/sctp_transport.h"
#include "rtc/impl/sdp.h"
#include "rtc/impl/srtp_session.h"
#include "rtc/impl/video_track_impl.h"

namespace qr::rtc {

class PeerConnectionImpl final : public PeerConnection,
                                 private DatagramTransport::Listener,
                                 private DtlsTransport::Listener,
                                 private ChannelTable::Host {
  public:
    static Result<std::shared_ptr<PeerConnectionImpl>> create(const Configuration& config,
                                                              const Options& options);
    ~PeerConnectionImpl() override;

    void onLocalCandidate(std::function<void(const std::optional<IceCandidate>&)> cb) override;
    void onStateChange(std::function<void(PeerState)> cb) override;
    void onDataChannel(std::function<void(DataChannelPtr)> cb) override;
    Result<DataChannelPtr> createDataChannel(const std::string& label) override;
    Result<VideoTrackPtr> addVideoTrack(const VideoTrackInit& init) override;
    Result<SessionDescription> createOffer() override;
    Result<SessionDescription> createAnswer() override;
    Error setLocalDescription(const SessionDescription& d) override;
    Error setRemoteDescription(const SessionDescription& d) override;
    Error addRemoteCandidate(const IceCandidate& c) override;
    PeerState state() const override { return state_.load(std::memory_order_acquire); }
    uint64_t remoteMaxMessageSize() const override {
        return remoteMaxMessageSize_.load(std::memory_order_relaxed);
    }
    void close() override;

    // sendRtcpForTest() (rtc/testing/testing.h).
    Error sendTestRtcp(std::span<const uint8_t> rtcp);

  private:
    PeerConnectionImpl(const Configuration& config, const Options& options);
    Error init();
    static Error closedError();
    bool closed() const { return closeStage_.load(std::memory_order_acquire) != CloseStage::Open; }
    // The opening every operation shares: refused once the connection is
    // closed, else fn runs on the control thread and gives the result (or
    // the connection closed meanwhile, and it does not run).
    template <class R, class Fn>
    R onControl(Fn&& fn);
    void doClose();

    // Control thread.
    bool localSet() const;
    bool remoteSet() const;
    Error applyRemote(const sdp::Transport& t, const sdp::Description& d);
    // Records what DTLS reported (a failure outranks a close, a close a
    // connection) and updates the state.
    enum class DtlsState { New, Connected, Closed, Failed };
    void dtlsReached(DtlsState s);
    void drainSctpInput();
    void updateState();

    // ChannelTable::Host
    void postCallback(std::function<void()> fn) override;
    std::function<void(DataChannelPtr)> channelHandler() override;

    // DatagramTransport::Listener, DtlsTransport::Listener: I/O thread.
    void onLocalCandidate(const std::string& candidate) override;
    void onGatheringDone() override;
    void onIceState(DatagramTransport::State s) override;
    void onIcePacket(const uint8_t* data, size_t len) override;
    // DtlsTransport::Listener
    void onDtlsConnected() override;
    void onDtlsFailed(const Error& e) override;
    void onDtlsClosed() override;
    void onDtlsRecords(Records& records) override;
    // I/O thread: media once DTLS is up.
    Error startMedia();
    void onMediaPacket(const uint8_t* data, size_t len);
    void scheduleReport();

    const Configuration config_;
    const Options options_;
    std::unique_ptr<EventLoop> loop_;    // control
    std::unique_ptr<EventLoop> ioLoop_;  // ICE and DTLS
    std::unique_ptr<CallbackQueue> callbacks_;
    std::shared_ptr<Certificate> cert_;
    std::unique_ptr<ChannelTable> channels_;  // created with the control loop
    uint64_t sessionId_ = 0;

    std::atomic<PeerState> state_{PeerState::New};
    std::atomic<uint64_t> remoteMaxMessageSize_{65536};

    ConnectionHandlers handlers_;

    // Open until close() begins; once it is no longer Open, every operation
    // is refused. Written under closeMutex_, which closeDone_ waits with.
    enum class CloseStage { Open, Closing, Closed };
    std::atomic<CloseStage> closeStage_{CloseStage::Open};
    std::mutex closeMutex_;
    std::condition_variable closeDone_;

    // I/O thread only (ice_ is created and destroyed with the I/O loop
    // stopped or from invoke(); its ufrag and pwd never change).
    std::unique_ptr<DatagramTransport> ice_;  // ICE, or a test's datagram link
    std::shared_ptr<DtlsTransport> ioDtls_;
    std::deque<std::string> earlyDtls_;
    DatagramTransport::State ioIceState_ = DatagramTransport::State::New;
    bool ioMedia_ = false;  // a video section was negotiated
    DtlsTransport::Role ioDtlsRole_ = DtlsTransport::Role::Server;
    std::shared_ptr<SrtpSession> ioSrtp_;
    guint reportTimer_ = 0;
    std::vector<uint8_t> mediaScratch_;

    // Set before the offer (or, answering, with the remote offer) and never
    // changed afterwards; the track locks its own state.
    std::shared_ptr<VideoTrackImpl> video_;
    std::optional<sdp::Media> remoteVideo_;  // answer mode: the offered section

    // DTLS plaintext on its way from the I/O thread to SCTP.
    BatchQueue<Records> sctpInput_;
    Records sctpDraining_;  // control thread only

    // Control thread only.
    std::shared_ptr<DtlsTransport> dtls_;
    std::shared_ptr<SctpTransport> sctp_;
    // Where the offer/answer exchange stands. The offerer goes
    // New -> OfferCreated -> HaveLocalOffer -> Stable; the test answerer
    // New -> HaveRemoteOffer -> Stable.
    enum class Negotiation { New, OfferCreated, HaveLocalOffer, HaveRemoteOffer, Stable };
    Negotiation negotiation_ = Negotiation::New;
    std::optional<sdp::Transport> remote_;
    std::string localMid_ = "0";  // the first section's, which candidates name
    DtlsTransport::Role dtlsRole_ = DtlsTransport::Role::Server;
    std::vector<IceCandidate> pendingCandidates_;
    DatagramTransport::State iceState_ = DatagramTransport::State::New;
    DtlsState dtlsState_ = DtlsState::New;
    PeerState reported_ = PeerState::New;
};

}  // namespace qr::rtc
