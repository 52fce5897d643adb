// The local video track, as the rest of the agent sees it: a sample track
// that takes whole encoded access units and leaves packetisation, SRTP,
// retransmission and RTCP to the layer.
//
// Nothing of RTP or SRTP shows here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace qr::rtc {

// The codec the answer bound the track to. The layer binds H.264 (the first
// format with packetization-mode=1 in the answer's order) when the answer
// keeps one, or else VP8; None: no usable video format, or video rejected.
enum class VideoCodec { None, H264, VP8 };

// "h264", "vp8" or "none", for logs.
inline const char* codecName(VideoCodec c) {
    switch (c) {
        case VideoCodec::H264:
            return "h264";
        case VideoCodec::VP8:
            return "vp8";
        case VideoCodec::None:
            break;
    }
    return "none";
}

// What addVideoTrack() is asked for. The codec capability names the
// preferred MIME type; the layer binds the track at negotiation (see
// VideoCodec).
struct VideoTrackInit {
    std::string mimeType = "video/H264";
    std::string id = "video";
    std::string streamId = "screen";
    // The ceiling of the bandwidth estimate, bits/s (its floor is
    // 150 kbit/s, its start 2 Mbit/s).
    int64_t maxBitrate = 20'000'000;
};

// What the peer reported and what we sent, for logs and tests.
struct VideoTrackStats {
    uint64_t samplesWritten = 0;
    uint64_t packetsSent = 0;    // media packets that left (RTX not included)
    uint64_t bytesSent = 0;      // RTP payload bytes, as the sender report counts them
    uint64_t sendFailures = 0;   // packets the network refused, counted as lost
    uint64_t packetsLost = 0;    // cumulative, from the peer's receiver reports
    uint64_t nacksReceived = 0;  // NACK packets
    uint64_t nackedPackets = 0;  // sequence numbers they asked for
    uint64_t retransmitted = 0;  // packets sent again for a NACK
    uint64_t senderReports = 0;
    uint64_t transportFeedbacks = 0;  // transport-wide congestion-control feedback packets
    uint64_t feedbackReceived = 0;    // packets they reported received
    uint64_t feedbackLost = 0;        // and not received
    uint64_t plisReceived = 0;
    uint64_t firsReceived = 0;
    double rttSeconds = 0;    // last round trip from a receiver report, 0 until known
    double lossFraction = 0;  // fraction lost in the last receiver report (0..1)
    // Congestion control: the send-side bandwidth estimate (bits/s), what
    // the encoder should aim for (the estimate less what retransmissions
    // take; targetBitrate()), and what left over the last second, media
    // and retransmissions (bits/s). 0 until the track is started.
    int64_t estimateBps = 0;
    int64_t targetBps = 0;
    int64_t sentBps = 0;
    int64_t pacerQueueMs = 0;      // what waits in the pacer, at the pacing rate
    uint64_t pacerPackets = 0;     // packets waiting in the pacer
    uint64_t skippedFrames = 0;    // shouldSkipFrame() answers "skip"
    uint64_t forcedKeyFrames = 0;  // countForcedKeyFrame() calls
    int payloadType = -1;          // bound at negotiation, -1 while unbound
    std::string
        srtpProfile;  // negotiated by DTLS, e.g. "SRTP_AEAD_AES_128_GCM"; empty until connected
};

class VideoTrack {
  public:
    virtual ~VideoTrack() = default;

    virtual std::string id() const = 0;
    virtual std::string streamId() const = 0;

    // One encoded frame of the bound codec lasting `durationNs`: for H.264
    // an access unit in Annex B form (start codes included), for VP8 one
    // compressed frame as the encoder emitted it. Thread-safe; never blocks
    // on the network for long. Fails only when the track is unbound (no
    // usable format in the answer, or no answer yet) or closed; a packet the
    // network refuses counts as lost.
    // Its RTP timestamp continues the earlier samples' durations: for a
    // writer that does not know when its frames were grabbed.
    virtual Error writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs) = 0;

    // The same, for a frame grabbed at `captured`: its RTP timestamp (and
    // the sender report's mapping of RTP to wall-clock time) follows the
    // capture clock, so that a skipped or late frame shifts no later one.
    // Timestamps still rise with every sample, even when two share a
    // capture time. A track that cannot tell (a test's fake) takes the
    // duration alone.
    virtual Error writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs,
                              std::chrono::steady_clock::time_point captured) {
        (void)captured;
        return writeSample(accessUnit, durationNs);
    }

    // Bits per second the encoder should aim for: the bandwidth estimate
    // less what retransmissions take, between 150 kbit/s and the ceiling
    // the layer was given. 0 before it is known (no path to the viewer yet).
    // Thread-safe; cheap enough to ask for every frame.
    virtual int64_t targetBitrate() const { return 0; }

    // Asked before encoding a frame: true when the frame should be skipped
    // (neither encoded nor written), because the packets of earlier frames
    // still wait more than ~100 ms to leave at the path's rate. Each true
    // answer counts as one skipped frame (stats().skippedFrames); a writer
    // that asks must skip when told. Skipping before encoding keeps the
    // stream decodable, as no written frame is ever left out. Thread-safe.
    virtual bool shouldSkipFrame() { return false; }

    // The encoder made a key frame because the viewer asked for one
    // (onKeyFrameRequest): counted in stats().forcedKeyFrames.
    virtual void countForcedKeyFrame() {}

    virtual VideoTrackStats stats() const = 0;

    // What the answer bound; None before the answer.
    virtual VideoCodec codec() const = 0;

    // Called (on the layer's I/O thread, no lock of the track held) for
    // each PLI or FIR the viewer sends for this track: the encoder should
    // make its next frame a key frame. One handler; a later call replaces
    // it, an empty one removes it. Keep it short: it must not block.
    virtual void onKeyFrameRequest(std::function<void()> handler) = 0;
};

using VideoTrackPtr = std::shared_ptr<VideoTrack>;

}  // namespace qr::rtc
