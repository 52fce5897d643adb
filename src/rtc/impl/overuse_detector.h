// The overuse detector of the delay-based estimate: compares the modified
// delay trend with an adaptive threshold. Above it for more than 10 ms (two
// deltas at least) and still rising: the path is overused; below its
// negative: underused (a queue drains); otherwise normal. The threshold
// follows the trend slowly (faster downwards than upwards), so that the
// estimate competes with loss-based flows instead of starving, and ignores
// spikes far above it.
//
// Not thread-safe.
#pragma once

#include <cstdint>

namespace qr::rtc {

enum class BandwidthUsage { Normal, Underusing, Overusing };

class OveruseDetector {
  public:
    // One modified trend (TrendlineEstimator), the send-time span of the
    // delta it came from, and the number of deltas the trend rests on.
    BandwidthUsage detect(double modifiedTrend, double sendDeltaMs, int deltas, int64_t nowUs);

    BandwidthUsage state() const { return state_; }
    double thresholdMs() const { return threshold_; }

  private:
    void adapt(double modifiedTrend, int64_t nowUs);

    double threshold_ = 12.5;
    int64_t lastAdaptUs_ = -1;
    double overusingMs_ = -1;
    int overuseCount_ = 0;
    double previousTrend_ = 0;
    BandwidthUsage state_ = BandwidthUsage::Normal;
};

}  // namespace qr::rtc
