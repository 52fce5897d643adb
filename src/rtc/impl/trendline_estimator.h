// The delay trend of the delay-based estimate: the variation of one packet
// group's delay against the group before is summed into the accumulated
// queueing delay, smoothed, and a least-squares line is fitted to the last
// window of (arrival time, smoothed delay) points. Its slope says whether
// the bottleneck's queue grows (positive), holds or drains; the modified
// trend (slope scaled by the number of deltas seen, up to 60, and a gain)
// is what the overuse detector compares with its threshold.
//
// Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace qr::rtc {

class TrendlineEstimator {
  public:
    struct Config {
        size_t window = 20;
        double smoothing = 0.9;
        double gain = 4.0;
    };

    TrendlineEstimator() : TrendlineEstimator(Config{}) {}
    explicit TrendlineEstimator(Config config) : config_(config) {}

    // One group delta: how much later than sent it arrived (may be
    // negative), and when its last packet arrived (receiver's clock).
    void update(double delayVariationMs, int64_t arrivalUs);

    // The modified trend in ms; 0 until the window is full.
    double modifiedTrend() const { return modifiedTrend_; }
    // Group deltas seen so far (capped at 60, as the scaling uses them).
    int deltas() const { return deltas_; }

  private:
    const Config config_;
    double accumulatedMs_ = 0;
    double smoothedMs_ = 0;
    int64_t firstArrivalUs_ = -1;
    int deltas_ = 0;
    double modifiedTrend_ = 0;
    std::deque<std::pair<double, double>> points_;  // (arrival ms, smoothed delay ms)
};

}  // namespace qr::rtc
