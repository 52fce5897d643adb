// The send-side bandwidth estimate of a video track: what the path to the
// viewer carries, from the transport-wide feedback on the packets we sent
// (delay-based: packet groups, trendline, overuse detector, AIMD rate
// control, bounded by the acknowledged rate) and the receiver reports'
// fraction lost (loss-based), the lower of the two, between a floor and a
// ceiling.
//
// The caller tells it each packet that leaves with its transport-wide
// sequence number, and hands it the feedback and reports as they come.
// Times in microseconds by the sender's monotonic clock; not thread-safe
// (the track's send lock guards it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "rtc/impl/aimd_rate_control.h"
#include "rtc/impl/inter_arrival.h"
#include "rtc/impl/loss_controller.h"
#include "rtc/impl/overuse_detector.h"
#include "rtc/impl/rate_meter.h"
#include "rtc/impl/rtcp.h"
#include "rtc/impl/trendline_estimator.h"

namespace qr::rtc {

class BandwidthEstimator {
  public:
    struct Config {
        int64_t startBps = 2'000'000;
        int64_t minBps = 150'000;
        int64_t maxBps = 20'000'000;
    };

    explicit BandwidthEstimator(Config config);

    // A packet left with this transport-wide sequence number, `bytes` on
    // the wire.
    void onPacketSent(uint16_t transportSequence, size_t bytes, int64_t sendUs);
    void onTransportFeedback(const rtcp::TransportFeedback& feedback, int64_t nowUs);
    // A receiver report block's fraction lost (of 256).
    void onLossReport(uint8_t fractionLost, int64_t nowUs);
    void onRtt(int64_t rttUs);

    // Bits per second the path is estimated to carry.
    int64_t estimate() const { return estimate_; }
    // What the receiver acknowledged lately; nullopt until known.
    std::optional<int64_t> acknowledgedBps() const { return acked_; }
    BandwidthUsage usage() const { return detector_.state(); }

  private:
    struct Sent {
        int64_t sendUs = 0;
        size_t bytes = 0;
    };
    // The sent packet a feedback entry names, or nullptr when it is older
    // than what is kept (or was never sent).
    const Sent* find(uint16_t sequence) const;
    void combine(int64_t nowUs);

    const Config config_;
    // Packets by unwrapped sequence number, from sentBase_ on.
    std::deque<Sent> sent_;
    int64_t sentBase_ = 0;
    int64_t lastSequence_ = -1;  // unwrapped, of the last packet sent

    InterArrival groups_;
    TrendlineEstimator trend_;
    OveruseDetector detector_;
    AimdRateControl delay_;
    LossController loss_;
    RateMeter received_{500'000};  // by the receiver's arrival times
    std::optional<int64_t> acked_;
    int64_t estimate_;
    std::optional<int64_t> lastDecreaseUs_;  // when estimate_ last fell
    int64_t rttUs_ = 200'000;
};

}  // namespace qr::rtc
