// The sample track of the real connection: packetises each sample in the
// bound codec (H.264 as RFC 6184 mode 1, VP8 as RFC 7741), adds the header extensions the answer
// kept, protects with SRTP and sends over the bundled transport; keeps a history for NACKs, answers
// them with RTX, sends a sender report every second and keeps what the peer's RTCP reports as
// statistics. PLI and FIR are counted and passed to the key-frame handler, called after the lock is
// released.
//
// Threads: writeSample() and stats() from any thread; bind() from the
// control thread; start(), handleRtcp() and sendReport() from the I/O
// thread; close() from the thread closing the connection. One lock (the
// send state's) is held across packetising and sending one sample; sends
// never block (ICE and the test link queue or refuse a datagram at once).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/impl/h264_packetizer.h"
#include "rtc/impl/media_section.h"
#include "rtc/impl/rtcp.h"
#include "rtc/impl/rtp_history.h"
#include "rtc/impl/srtp_session.h"
#include "rtc/impl/vp8_packetizer.h"
#include "rtc/video_track.h"

namespace qr::rtc {

class VideoTrackImpl final : public VideoTrack {
  public:
    // The random parts of the stream, drawn by the connection.
    struct Identity {
        uint32_t ssrc = 0;
        uint32_t rtxSsrc = 0;
        uint16_t firstSequence = 0;
        uint16_t firstRtxSequence = 0;
        uint32_t firstTimestamp = 0;
        std::string cname;
    };
    // Wall-clock nanoseconds since the Unix epoch (sender reports carry it).
    using Clock = std::function<int64_t()>;
    // One protected datagram to the peer; false when it did not leave.
    using Send = std::function<bool(const uint8_t*, size_t)>;

    VideoTrackImpl(const VideoTrackInit& init, const Identity& identity, Clock clock = {});
    ~VideoTrackImpl() override;

    std::string id() const override { return init_.id; }
    std::string streamId() const override { return init_.streamId; }
    Error writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs) override;
    VideoTrackStats stats() const override;
    VideoCodec codec() const override;
    void onKeyFrameRequest(std::function<void()> handler) override;

    const Identity& identity() const { return identity_; }
    media::VideoOffer offer(const std::string& mid) const;

    // The answer's binding (unbound: every write fails).
    void bind(const media::Binding& binding);
    // SRTP and the path exist: packets can leave.
    void start(std::shared_ptr<SrtpSession> srtp, Send send);
    // RTCP from the peer, already unprotected.
    void handleRtcp(const rtcp::Compound& packet);
    // Sends a sender report with SDES, unless nothing was sent yet.
    void sendReport();
    // Writes fail from now on, and nothing more leaves.
    void close();

  private:
    bool sendLocked(const rtp::Packet& p);  // sendMutex_ held
    // True when the compound asked for a key frame.
    bool handleRtcpLocked(const rtcp::Compound& packet, int64_t nowNs);  // sendMutex_ held
    void answerNack(const rtcp::Nack& nack, int64_t nowNs);

    const VideoTrackInit init_;
    const Identity identity_;
    Clock clock_;

    mutable std::mutex sendMutex_;  // guards everything below
    bool closed_ = false;
    media::Binding binding_;
    H264Packetizer packetizer_;
    Vp8Packetizer vp8Packetizer_;
    RtpHistory history_;
    std::shared_ptr<SrtpSession> srtp_;
    Send send_;
    uint16_t rtxSequence_;
    uint16_t transportSequence_ = 1;
    int64_t elapsedNs_ = 0;  // the durations written so far
    bool wroteAny_ = false;
    uint32_t lastTimestamp_ = 0;
    int64_t lastWriteNs_ = 0;  // wall clock of the last sample
    VideoTrackStats stats_;
    std::vector<uint8_t> scratch_;

    std::mutex keyFrameMutex_;  // guards keyFrameHandler_
    std::function<void()> keyFrameHandler_;
};

}  // namespace qr::rtc
