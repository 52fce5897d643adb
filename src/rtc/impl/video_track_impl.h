// The sample track of the real connection: packetises each sample in the
// bound codec (H.264 as RFC 6184 mode 1, VP8 as RFC 7741), adds the header extensions the answer
// kept, protects with SRTP and sends over the bundled transport; keeps a history for NACKs, answers
// them with RTX, sends a sender report every second and keeps what the peer's RTCP reports as
// statistics. PLI and FIR are counted and passed to the key-frame handler, called after the lock is
// released. Congestion control: the bandwidth estimate (bandwidth_estimator.h) learns from the
// transport-wide feedback and the receiver reports, and the pacer (pacer.h) lets media and RTX
// leave at 1.5 x the estimate, released by a timer on the I/O thread; started without a timer the
// track sends every packet at once.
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

#include "rtc/impl/bandwidth_estimator.h"
#include "rtc/impl/h264_packetizer.h"
#include "rtc/impl/media_section.h"
#include "rtc/impl/pacer.h"
#include "rtc/impl/rate_meter.h"
#include "rtc/impl/rtcp.h"
#include "rtc/impl/rtp_history.h"
#include "rtc/impl/srtp_session.h"
#include "rtc/impl/vp8_packetizer.h"
#include "rtc/video_track.h"

namespace qr::rtc {

class VideoTrackImpl final : public VideoTrack,
                             public std::enable_shared_from_this<VideoTrackImpl> {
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
    // Runs `fn` once, `delayMs` from now, on the I/O thread: the pacer's
    // wake-up. It must not call back into the track before returning.
    using Timer = std::function<void(unsigned delayMs, std::function<void()> fn)>;

    // `clock` gives the wall clock (sender reports), `monotonic` the steady
    // clock in nanoseconds (capture times, pacing, the estimate); a test's
    // fake `clock` serves as both when `monotonic` is not given.
    VideoTrackImpl(const VideoTrackInit& init, const Identity& identity, const Clock& clock = {},
                   Clock monotonic = {});
    ~VideoTrackImpl() override;

    std::string id() const override { return init_.id; }
    std::string streamId() const override { return init_.streamId; }
    Error writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs) override;
    Error writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs,
                      std::chrono::steady_clock::time_point captured) override;
    int64_t targetBitrate() const override;
    bool shouldSkipFrame() override;
    void countForcedKeyFrame() override;
    VideoTrackStats stats() const override;
    VideoCodec codec() const override;
    void onKeyFrameRequest(std::function<void()> handler) override;

    const Identity& identity() const { return identity_; }
    // The RTP timestamp of the last sample written (the first timestamp
    // before any): what a test maps the viewer's frames back to.
    uint32_t lastSampleTimestamp() const;
    media::VideoOffer offer(const std::string& mid) const;

    // The answer's binding (unbound: every write fails).
    void bind(const media::Binding& binding);
    // SRTP and the path exist: packets can leave, paced when a timer is
    // given.
    void start(std::shared_ptr<SrtpSession> srtp, Send send, Timer timer = {});
    // RTCP from the peer, already unprotected.
    void handleRtcp(const rtcp::Compound& packet);
    // Sends a sender report with SDES, unless nothing was sent yet.
    void sendReport();
    // Writes fail from now on, and nothing more leaves.
    void close();

    // A frame skipped for a pacer queue longer than this. A writer that
    // never asks (shouldSkipFrame) does not follow the estimate either (the
    // ffmpeg child, a test stream): holding its packets back would only add
    // delay, so none of them waits longer than this.
    static constexpr int64_t kSkipQueueUs = 100'000;

  private:
    struct Now {
        int64_t wallNs;
        int64_t monoNs;
        int64_t monoUs() const { return monoNs / 1000; }
    };
    Now now() const { return {clock_(), monotonic_()}; }

    // sendMutex_ held by all of these.
    Error writeLocked(std::span<const uint8_t> accessUnit, int64_t durationNs,
                      std::optional<int64_t> capturedNs);
    uint32_t timestampLocked(int64_t durationNs, std::optional<int64_t> capturedNs, const Now& now);
    // Into the pacer when pacing, else out at once.
    void submitLocked(rtp::Packet p, Pacer::Kind kind, const Now& now);
    void transmitLocked(const rtp::Packet& p, Pacer::Kind kind, const Now& now);
    void releaseLocked(const Now& now);
    void armTimerLocked(const Now& now);
    void onPacerTimer();
    void updateEstimateLocked(const Now& now);
    bool sendLocked(const rtp::Packet& p, const Now& now);
    // True when the compound asked for a key frame.
    bool handleRtcpLocked(const rtcp::Compound& packet, const Now& now);  // sendMutex_ held
    void answerNack(const rtcp::Nack& nack, const Now& now);

    const VideoTrackInit init_;
    const Identity identity_;
    Clock clock_;
    Clock monotonic_;

    mutable std::mutex sendMutex_;  // guards everything below
    bool closed_ = false;
    media::Binding binding_;
    H264Packetizer packetizer_;
    Vp8Packetizer vp8Packetizer_;
    RtpHistory history_;
    std::shared_ptr<SrtpSession> srtp_;
    Send send_;
    Timer timer_;
    bool timerArmed_ = false;
    uint16_t rtxSequence_;
    uint16_t transportSequence_ = 1;
    int64_t elapsedNs_ = 0;  // the timeline's end: where a sample without capture time goes
    std::optional<int64_t> originNs_;  // the capture time of timeline offset 0
    int64_t lastTicks_ = -1;           // the last sample's timeline offset, 90 kHz
    bool wroteAny_ = false;
    uint32_t lastTimestamp_ = 0;
    int64_t lastSampleNs_ = 0;  // monotonic time the last sample's timestamp stands for
    BandwidthEstimator estimator_;
    Pacer pacer_;
    RateMeter sentRate_;     // media and RTX, by monotonic send time
    RateMeter payloadRate_;  // media payload: what the encoder's bits become
    VideoTrackStats stats_;
    std::vector<uint8_t> scratch_;

    std::mutex keyFrameMutex_;  // guards keyFrameHandler_
    std::function<void()> keyFrameHandler_;
};

}  // namespace qr::rtc
