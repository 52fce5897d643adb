#include "rtc/impl/bandwidth_estimator.h"

#include <algorithm>
#include <vector>

namespace qr::rtc {
namespace {

// Feedback comes within a second or so; what is older is not waited for.
constexpr size_t kKeptPackets = 16'384;
constexpr int64_t kMinAckedSpanUs = 200'000;

}  // namespace

BandwidthEstimator::BandwidthEstimator(Config config)
    : config_(config),
      delay_({config.startBps, config.minBps, config.maxBps}),
      estimate_(std::clamp(config.startBps, config.minBps, config.maxBps)) {}

void BandwidthEstimator::onPacketSent(uint16_t seq, size_t bytes, int64_t sendUs) {
    int64_t unwrapped;
    if (lastSequence_ < 0) {
        unwrapped = seq;
        sentBase_ = seq;
    } else {
        unwrapped =
            lastSequence_ + static_cast<int16_t>(static_cast<uint16_t>(seq - lastSequence_));
    }
    if (unwrapped != sentBase_ + static_cast<int64_t>(sent_.size())) {
        // Not the next one: start over from it.
        sent_.clear();
        sentBase_ = unwrapped;
    }
    lastSequence_ = unwrapped;
    sent_.push_back({sendUs, bytes});
    while (sent_.size() > kKeptPackets) {
        sent_.pop_front();
        ++sentBase_;
    }
}

const BandwidthEstimator::Sent* BandwidthEstimator::find(uint16_t seq) const {
    if (lastSequence_ < 0) return nullptr;
    int64_t unwrapped =
        lastSequence_ + static_cast<int16_t>(static_cast<uint16_t>(seq - lastSequence_));
    int64_t at = unwrapped - sentBase_;
    if (at < 0 || at >= static_cast<int64_t>(sent_.size())) return nullptr;
    return &sent_[static_cast<size_t>(at)];
}

void BandwidthEstimator::onTransportFeedback(const rtcp::TransportFeedback& f, int64_t nowUs) {
    struct Result {
        int64_t sendUs;
        int64_t arrivalUs;
        size_t bytes;
    };
    std::vector<Result> results;
    results.reserve(f.packets.size());
    for (const auto& p : f.packets) {
        if (!p.received) continue;
        if (const Sent* s = find(p.sequence)) results.push_back({s->sendUs, p.arrivalUs, s->bytes});
    }
    if (results.empty()) return;
    std::stable_sort(results.begin(), results.end(),
                     [](const Result& a, const Result& b) { return a.arrivalUs < b.arrivalUs; });
    bool overused = false;
    for (const Result& r : results) {
        received_.add(r.arrivalUs, r.bytes);
        auto d = groups_.add(r.sendUs, r.arrivalUs);
        if (!d) continue;
        const double variationMs = static_cast<double>(d->arrivalDeltaUs - d->sendDeltaUs) / 1000.0;
        trend_.update(variationMs, d->arrivalUs);
        BandwidthUsage u =
            detector_.detect(trend_.modifiedTrend(), static_cast<double>(d->sendDeltaUs) / 1000.0,
                             trend_.deltas(), nowUs);
        if (u == BandwidthUsage::Overusing) overused = true;
    }
    if (auto rate = received_.rate(results.back().arrivalUs, kMinAckedSpanUs)) acked_ = *rate;
    delay_.update(overused ? BandwidthUsage::Overusing : detector_.state(), acked_, nowUs);
    combine(nowUs);
}

void BandwidthEstimator::onLossReport(uint8_t fractionLost, int64_t nowUs) {
    std::optional<int64_t> since;
    if (lastDecreaseUs_) since = nowUs - *lastDecreaseUs_;
    loss_.onReport(fractionLost / 256.0, estimate_, since, rttUs_);
    combine(nowUs);
}

void BandwidthEstimator::onRtt(int64_t rttUs) {
    rttUs_ = rttUs;
    delay_.setRtt(rttUs);
}

void BandwidthEstimator::combine(int64_t nowUs) {
    int64_t e = delay_.estimate();
    if (auto limit = loss_.limit(); limit && *limit < e) {
        e = *limit;
        // The delay-based part goes on from where loss put the rate, rather
        // than from a rate the path has shown it cannot carry.
        delay_.setEstimate(e, nowUs);
    }
    e = std::clamp(e, config_.minBps, config_.maxBps);
    if (e < estimate_) lastDecreaseUs_ = nowUs;
    estimate_ = e;
}

}  // namespace qr::rtc
