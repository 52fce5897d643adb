#include "rtc/impl/video_track_impl.h"

#include <chrono>
#include <utility>

namespace qr::rtc {
namespace {

constexpr int64_t kClockRate = 90000;
constexpr int64_t kNsPerSecond = 1'000'000'000;

int64_t systemNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// 90 kHz ticks of a duration, rounded to the nearest.
int64_t ticks(int64_t ns) { return (ns * kClockRate + kNsPerSecond / 2) / kNsPerSecond; }

}  // namespace

VideoTrackImpl::VideoTrackImpl(const VideoTrackInit& init, const Identity& identity, Clock clock)
    : init_(init),
      identity_(identity),
      clock_(clock ? std::move(clock) : Clock(systemNow)),
      packetizer_(H264Packetizer::Config{0, identity.ssrc, identity.firstSequence, 1200}),
      // Both start at the first sequence number: only the bound one sends.
      vp8Packetizer_(Vp8Packetizer::Config{0, identity.ssrc, identity.firstSequence,
                                           static_cast<uint16_t>(identity.firstTimestamp), 1200}),
      rtxSequence_(identity.firstRtxSequence) {}

VideoTrackImpl::~VideoTrackImpl() { close(); }

media::VideoOffer VideoTrackImpl::offer(const std::string& mid) const {
    media::VideoOffer o;
    o.mid = mid;
    o.streamId = init_.streamId;
    o.trackId = init_.id;
    o.cname = identity_.cname;
    o.ssrc = identity_.ssrc;
    o.rtxSsrc = identity_.rtxSsrc;
    return o;
}

void VideoTrackImpl::bind(const media::Binding& binding) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    binding_ = binding;
    stats_.payloadType = binding.bound ? binding.payloadType : -1;
}

void VideoTrackImpl::start(std::shared_ptr<SrtpSession> srtp, Send send) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_) return;
    if (srtp) stats_.srtpProfile = srtp->profile();
    srtp_ = std::move(srtp);
    send_ = std::move(send);
}

void VideoTrackImpl::close() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    closed_ = true;
    send_ = nullptr;
    srtp_.reset();
}

Error VideoTrackImpl::writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_) return Error("write sample: the video track is closed");
    if (!binding_.bound)
        return Error(
            "write sample: the video track is not bound (the answer has neither an H.264 format "
            "with packetization-mode=1 nor VP8)");
    int64_t now = clock_();
    auto timestamp =
        static_cast<uint32_t>(identity_.firstTimestamp + static_cast<uint64_t>(ticks(elapsedNs_)));
    if (durationNs > 0) elapsedNs_ += durationNs;
    std::vector<rtp::Packet> packets = binding_.codec == VideoCodec::VP8
                                           ? vp8Packetizer_.packetize(accessUnit, timestamp)
                                           : packetizer_.packetize(accessUnit, timestamp);
    stats_.samplesWritten++;
    wroteAny_ = true;
    lastTimestamp_ = timestamp;
    lastWriteNs_ = now;
    for (rtp::Packet& p : packets) {
        p.header.payloadType = binding_.payloadType;
        history_.store(p, now);
        if (sendLocked(p)) {
            stats_.packetsSent++;
            stats_.bytesSent += p.payload.size();
        } else {
            stats_.sendFailures++;
        }
    }
    return {};
}

bool VideoTrackImpl::sendLocked(const rtp::Packet& p) {
    if (!srtp_ || !send_) return false;
    uint8_t twcc[2] = {static_cast<uint8_t>(transportSequence_ >> 8),
                       static_cast<uint8_t>(transportSequence_ & 0xff)};
    rtp::Extension ext[2];
    size_t n = 0;
    if (binding_.midExtension)
        ext[n++] = {binding_.midExtension,
                    {reinterpret_cast<const uint8_t*>(binding_.mid.data()), binding_.mid.size()}};
    if (binding_.transportCcExtension) {
        ext[n++] = {binding_.transportCcExtension, twcc};
        transportSequence_++;
    }
    scratch_.clear();
    rtp::writeHeader(p.header, std::span<const rtp::Extension>(ext, n), scratch_);
    scratch_.insert(scratch_.end(), p.payload.begin(), p.payload.end());
    if (srtp_->protectRtp(scratch_)) return false;
    return send_(scratch_.data(), scratch_.size());
}

VideoCodec VideoTrackImpl::codec() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return binding_.bound ? binding_.codec : VideoCodec::None;
}

void VideoTrackImpl::onKeyFrameRequest(std::function<void()> handler) {
    std::lock_guard<std::mutex> lock(keyFrameMutex_);
    keyFrameHandler_ = std::move(handler);
}

void VideoTrackImpl::handleRtcp(const rtcp::Compound& c) {
    const int64_t now = clock_();
    bool keyFrameAsked = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (closed_) return;
        keyFrameAsked = handleRtcpLocked(c, now);
    }
    if (!keyFrameAsked) return;
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(keyFrameMutex_);
        handler = keyFrameHandler_;
    }
    if (handler) handler();
}

bool VideoTrackImpl::handleRtcpLocked(const rtcp::Compound& c, int64_t now) {
    bool keyFrameAsked = false;
    auto reportBlocks = [&](const std::vector<rtcp::ReportBlock>& blocks) {
        for (const auto& b : blocks) {
            if (b.ssrc != identity_.ssrc) continue;
            stats_.packetsLost = b.cumulativeLost > 0 ? static_cast<uint64_t>(b.cumulativeLost) : 0;
            if (b.lastSr != 0) {
                uint32_t rtt =
                    rtcp::ntpMiddle(rtcp::ntpFromUnixNs(now)) - b.lastSr - b.delaySinceLastSr;
                // A peer clock or a report from long ago can make it huge.
                if (rtt < (60u << 16)) stats_.rttSeconds = rtt / 65536.0;
            }
        }
    };
    for (const auto& sr : c.senderReports) reportBlocks(sr.reports);
    for (const auto& rr : c.receiverReports) reportBlocks(rr.reports);
    for (const auto& nack : c.nacks)
        if (nack.mediaSsrc == identity_.ssrc) answerNack(nack, now);
    for (const auto& pli : c.plis)
        if (pli.mediaSsrc == identity_.ssrc) {
            stats_.plisReceived++;
            keyFrameAsked = true;
        }
    for (const auto& fir : c.firs)
        for (const auto& e : fir.entries)
            if (e.ssrc == identity_.ssrc) {
                stats_.firsReceived++;
                keyFrameAsked = true;
            }
    for (const auto& f : c.transportFeedback) {
        stats_.transportFeedbacks++;
        stats_.feedbackReceived += f.received;
        stats_.feedbackLost += f.lost;
    }
    return keyFrameAsked;
}

void VideoTrackImpl::answerNack(const rtcp::Nack& nack, int64_t nowNs) {
    stats_.nacksReceived++;
    stats_.nackedPackets += nack.lost.size();
    // Without RTX a packet could only go again under its own sequence
    // number, which the receiver's SRTP replay check drops: nothing to send.
    if (binding_.rtxPayloadType < 0) return;
    for (uint16_t seq : nack.lost) {
        const rtp::Packet* original = history_.find(seq, nowNs);
        if (!original) continue;
        rtp::Packet rtx = makeRtx(*original, static_cast<uint8_t>(binding_.rtxPayloadType),
                                  identity_.rtxSsrc, rtxSequence_++);
        if (sendLocked(rtx))
            stats_.retransmitted++;
        else
            stats_.sendFailures++;
    }
}

void VideoTrackImpl::sendReport() {
    int64_t now = clock_();
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_ || !wroteAny_ || !srtp_ || !send_) return;
    rtcp::SenderReport sr;
    sr.ssrc = identity_.ssrc;
    sr.ntp = rtcp::ntpFromUnixNs(now);
    // The RTP time that corresponds to now: the last sample's timestamp
    // advanced by the wall-clock time since it was written.
    sr.rtpTimestamp = lastTimestamp_ + static_cast<uint32_t>(ticks(now - lastWriteNs_));
    sr.packetCount = static_cast<uint32_t>(stats_.packetsSent);
    sr.octetCount = static_cast<uint32_t>(stats_.bytesSent);
    std::vector<uint8_t> packet;
    rtcp::appendSenderReport(sr, packet);
    rtcp::appendSdesCname(identity_.ssrc, identity_.cname, packet);
    if (srtp_->protectRtcp(packet)) return;
    if (send_(packet.data(), packet.size())) stats_.senderReports++;
}

VideoTrackStats VideoTrackImpl::stats() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return stats_;
}

}  // namespace qr::rtc
