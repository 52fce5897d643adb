#include "rtc/impl/video_track_impl.h"

#include <algorithm>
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

// Before anything left: a frame's packets of 1200 bytes with our headers.
constexpr double kDefaultPayloadShare = 0.95;
constexpr int64_t kShareSpanUs = 200'000;

int64_t steadyNow() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

VideoTrackImpl::VideoTrackImpl(const VideoTrackInit& init, const Identity& identity,
                               const Clock& clock, Clock monotonic)
    : init_(init),
      identity_(identity),
      clock_(clock ? clock : Clock(systemNow)),
      monotonic_(monotonic ? std::move(monotonic)
                 : clock   ? clock_
                           : Clock(steadyNow)),
      packetizer_(H264Packetizer::Config{0, identity.ssrc, identity.firstSequence, 1200}),
      // Both start at the first sequence number: only the bound one sends.
      vp8Packetizer_(Vp8Packetizer::Config{0, identity.ssrc, identity.firstSequence,
                                           static_cast<uint16_t>(identity.firstTimestamp), 1200}),
      rtxSequence_(identity.firstRtxSequence),
      estimator_({2'000'000, 150'000, std::max<int64_t>(init.maxBitrate, 150'000)}) {
    pacer_.setEstimate(estimator_.estimate());
    pacer_.setMaxWait(kSkipQueueUs);
}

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

void VideoTrackImpl::start(std::shared_ptr<SrtpSession> srtp, Send send, Timer timer) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_) return;
    if (srtp) stats_.srtpProfile = srtp->profile();
    srtp_ = std::move(srtp);
    send_ = std::move(send);
    timer_ = std::move(timer);
    updateEstimateLocked(now());
}

void VideoTrackImpl::close() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    closed_ = true;
    send_ = nullptr;
    timer_ = nullptr;
    srtp_.reset();
}

Error VideoTrackImpl::writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs) {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return writeLocked(accessUnit, durationNs, std::nullopt);
}

Error VideoTrackImpl::writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs,
                                  std::chrono::steady_clock::time_point captured) {
    const int64_t capturedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(captured.time_since_epoch()).count();
    std::lock_guard<std::mutex> lock(sendMutex_);
    return writeLocked(accessUnit, durationNs, capturedNs);
}

uint32_t VideoTrackImpl::lastSampleTimestamp() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    return wroteAny_ ? lastTimestamp_ : identity_.firstTimestamp;
}

uint32_t VideoTrackImpl::timestampLocked(int64_t durationNs, std::optional<int64_t> capturedNs,
                                         const Now& now) {
    int64_t offsetNs = elapsedNs_;
    if (capturedNs) {
        // The first captured sample ties the capture clock to the timeline
        // where the durations so far left it.
        if (!originNs_) originNs_ = *capturedNs - elapsedNs_;
        offsetNs = *capturedNs - *originNs_;
    }
    int64_t t = ticks(offsetNs);
    // A capture clock that stood still or stepped back must not give two
    // frames one timestamp (or time running backwards).
    if (capturedNs && t <= lastTicks_) t = lastTicks_ + 1;
    lastTicks_ = t;
    if (capturedNs) {
        elapsedNs_ = std::max<int64_t>(offsetNs, 0) + std::max<int64_t>(durationNs, 0);
        lastSampleNs_ = *capturedNs;
    } else {
        if (durationNs > 0) elapsedNs_ += durationNs;
        lastSampleNs_ = now.monoNs;
    }
    return static_cast<uint32_t>(identity_.firstTimestamp + static_cast<uint64_t>(t));
}

Error VideoTrackImpl::writeLocked(std::span<const uint8_t> accessUnit, int64_t durationNs,
                                  std::optional<int64_t> capturedNs) {
    if (closed_) return Error("write sample: the video track is closed");
    if (!binding_.bound)
        return Error(
            "write sample: the video track is not bound (the answer has neither an H.264 format "
            "with packetization-mode=1 nor VP8)");
    const Now n = now();
    const uint32_t timestamp = timestampLocked(durationNs, capturedNs, n);
    std::vector<rtp::Packet> packets = binding_.codec == VideoCodec::VP8
                                           ? vp8Packetizer_.packetize(accessUnit, timestamp)
                                           : packetizer_.packetize(accessUnit, timestamp);
    stats_.samplesWritten++;
    wroteAny_ = true;
    lastTimestamp_ = timestamp;
    for (rtp::Packet& p : packets) {
        p.header.payloadType = binding_.payloadType;
        submitLocked(std::move(p), Pacer::Kind::Media, n);
    }
    releaseLocked(n);
    return {};
}

void VideoTrackImpl::submitLocked(rtp::Packet p, Pacer::Kind kind, const Now& now) {
    if (timer_) {
        pacer_.enqueue(std::move(p), kind, now.monoUs());
        return;
    }
    transmitLocked(p, kind, now);
}

void VideoTrackImpl::transmitLocked(const rtp::Packet& p, Pacer::Kind kind, const Now& now) {
    // Kept from when it left: a NACK can only name a packet that did.
    if (kind == Pacer::Kind::Media) history_.store(p, now.wallNs);
    if (!sendLocked(p, now)) {
        stats_.sendFailures++;
        return;
    }
    if (kind == Pacer::Kind::Media) {
        stats_.packetsSent++;
        stats_.bytesSent += p.payload.size();
    } else {
        stats_.retransmitted++;
    }
}

void VideoTrackImpl::releaseLocked(const Now& now) {
    while (auto q = pacer_.next(now.monoUs())) transmitLocked(q->packet, q->kind, now);
    armTimerLocked(now);
}

void VideoTrackImpl::armTimerLocked(const Now& now) {
    if (!timer_ || timerArmed_) return;
    auto when = pacer_.nextSendUs(now.monoUs());
    if (!when) return;
    const int64_t delayUs = *when - now.monoUs();
    const auto ms = static_cast<unsigned>(std::clamp<int64_t>((delayUs + 999) / 1000, 1, 1000));
    timerArmed_ = true;
    // Called with the lock held, so that close() cannot take the timer's
    // loop away meanwhile; the timer only schedules, it never calls back
    // inline.
    timer_(ms, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->onPacerTimer();
    });
}

void VideoTrackImpl::onPacerTimer() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    timerArmed_ = false;
    if (closed_) return;
    releaseLocked(now());
}

bool VideoTrackImpl::sendLocked(const rtp::Packet& p, const Now& now) {
    if (!srtp_ || !send_) return false;
    uint8_t twcc[2] = {static_cast<uint8_t>(transportSequence_ >> 8),
                       static_cast<uint8_t>(transportSequence_ & 0xff)};
    rtp::Extension ext[3];
    size_t n = 0;
    // No playout delay at all (min = max = 0): the viewer shows each frame
    // once decoded instead of smoothing to a jitter buffer's target, which
    // held every frame for ~35 ms more at 30 fps on an open link.
    static constexpr uint8_t kNoPlayoutDelay[3] = {0, 0, 0};
    if (binding_.playoutDelayExtension)
        ext[n++] = {binding_.playoutDelayExtension, kNoPlayoutDelay};
    if (binding_.midExtension)
        ext[n++] = {binding_.midExtension,
                    {reinterpret_cast<const uint8_t*>(binding_.mid.data()), binding_.mid.size()}};
    const uint16_t sequence = transportSequence_;
    if (binding_.transportCcExtension) {
        ext[n++] = {binding_.transportCcExtension, twcc};
        transportSequence_++;
    }
    scratch_.clear();
    rtp::writeHeader(p.header, std::span<const rtp::Extension>(ext, n), scratch_);
    scratch_.insert(scratch_.end(), p.payload.begin(), p.payload.end());
    if (srtp_->protectRtp(scratch_)) return false;
    // UDP and IPv4 headers on top of what we write.
    const size_t wire = scratch_.size() + 28;
    if (binding_.transportCcExtension) estimator_.onPacketSent(sequence, wire, now.monoUs());
    if (!send_(scratch_.data(), scratch_.size())) return false;
    sentRate_.add(now.monoUs(), wire);
    if (p.header.ssrc == identity_.ssrc) payloadRate_.add(now.monoUs(), p.payload.size());
    return true;
}

void VideoTrackImpl::updateEstimateLocked(const Now& now) {
    const int64_t estimate = estimator_.estimate();
    pacer_.setEstimate(estimate);
    stats_.estimateBps = estimate;
    // Headers and retransmissions take their share of the path before the
    // encoder: the target is the estimate's share that media payload had
    // of what left lately.
    double share = kDefaultPayloadShare;
    auto payload = payloadRate_.rate(now.monoUs(), kShareSpanUs);
    auto sent = sentRate_.rate(now.monoUs(), kShareSpanUs);
    if (payload && sent && *sent > 0)
        share = std::clamp(static_cast<double>(*payload) / static_cast<double>(*sent), 0.5, 1.0);
    stats_.targetBps =
        std::max<int64_t>(static_cast<int64_t>(static_cast<double>(estimate) * share), 150'000);
}

int64_t VideoTrackImpl::targetBitrate() const {
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_ || !send_) return 0;
    return stats_.targetBps;
}

bool VideoTrackImpl::shouldSkipFrame() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    // This writer skips when the queue is long, so its packets may wait.
    pacer_.setMaxWait(Pacer::kMaxQueueUs);
    if (pacer_.queueUs() <= kSkipQueueUs) return false;
    stats_.skippedFrames++;
    return true;
}

void VideoTrackImpl::countForcedKeyFrame() {
    std::lock_guard<std::mutex> lock(sendMutex_);
    stats_.forcedKeyFrames++;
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
    const Now n = now();
    bool keyFrameAsked = false;
    {
        std::lock_guard<std::mutex> lock(sendMutex_);
        if (closed_) return;
        keyFrameAsked = handleRtcpLocked(c, n);
        updateEstimateLocked(n);
        releaseLocked(n);
    }
    if (!keyFrameAsked) return;
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> lock(keyFrameMutex_);
        handler = keyFrameHandler_;
    }
    if (handler) handler();
}

bool VideoTrackImpl::handleRtcpLocked(const rtcp::Compound& c, const Now& now) {
    bool keyFrameAsked = false;
    auto reportBlocks = [&](const std::vector<rtcp::ReportBlock>& blocks) {
        for (const auto& b : blocks) {
            if (b.ssrc != identity_.ssrc) continue;
            stats_.packetsLost = b.cumulativeLost > 0 ? static_cast<uint64_t>(b.cumulativeLost) : 0;
            stats_.lossFraction = b.fractionLost / 256.0;
            if (b.lastSr != 0) {
                uint32_t rtt = rtcp::ntpMiddle(rtcp::ntpFromUnixNs(now.wallNs)) - b.lastSr -
                               b.delaySinceLastSr;
                // A peer clock or a report from long ago can make it huge.
                if (rtt < (60u << 16)) {
                    stats_.rttSeconds = rtt / 65536.0;
                    estimator_.onRtt(static_cast<int64_t>(rtt) * 1'000'000 / 65536);
                }
            }
            estimator_.onLossReport(b.fractionLost, now.monoUs());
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
        if (binding_.transportCcExtension) estimator_.onTransportFeedback(f, now.monoUs());
    }
    return keyFrameAsked;
}

void VideoTrackImpl::answerNack(const rtcp::Nack& nack, const Now& now) {
    stats_.nacksReceived++;
    stats_.nackedPackets += nack.lost.size();
    // Without RTX a packet could only go again under its own sequence
    // number, which the receiver's SRTP replay check drops: nothing to send.
    if (binding_.rtxPayloadType < 0) return;
    for (uint16_t seq : nack.lost) {
        const rtp::Packet* original = history_.find(seq, now.wallNs);
        if (!original) continue;
        // Through the pacer, so that repairs take their share of the same
        // budget (ahead of the media that waits).
        submitLocked(makeRtx(*original, static_cast<uint8_t>(binding_.rtxPayloadType),
                             identity_.rtxSsrc, rtxSequence_++),
                     Pacer::Kind::Retransmission, now);
    }
}

void VideoTrackImpl::sendReport() {
    const Now n = now();
    std::lock_guard<std::mutex> lock(sendMutex_);
    if (closed_ || !wroteAny_ || !srtp_ || !send_) return;
    rtcp::SenderReport sr;
    sr.ssrc = identity_.ssrc;
    sr.ntp = rtcp::ntpFromUnixNs(n.wallNs);
    // The RTP time that corresponds to now: the last sample's timestamp
    // advanced by the time since the moment it stands for (its capture, or
    // its write when the writer gave no capture time).
    sr.rtpTimestamp = lastTimestamp_ + static_cast<uint32_t>(ticks(n.monoNs - lastSampleNs_));
    sr.packetCount = static_cast<uint32_t>(stats_.packetsSent);
    sr.octetCount = static_cast<uint32_t>(stats_.bytesSent);
    std::vector<uint8_t> packet;
    rtcp::appendSenderReport(sr, packet);
    rtcp::appendSdesCname(identity_.ssrc, identity_.cname, packet);
    if (srtp_->protectRtcp(packet)) return;
    if (send_(packet.data(), packet.size())) stats_.senderReports++;
}

VideoTrackStats VideoTrackImpl::stats() const {
    const Now n = now();
    std::lock_guard<std::mutex> lock(sendMutex_);
    VideoTrackStats st = stats_;
    if (!send_) st.estimateBps = st.targetBps = 0;
    st.sentBps = sentRate_.rate(n.monoUs()).value_or(0);
    st.pacerQueueMs = pacer_.queueUs() / 1000;
    st.pacerPackets = pacer_.packets();
    return st;
}

}  // namespace qr::rtc
