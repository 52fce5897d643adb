#include "rtc/impl/overuse_detector.h"

#include <algorithm>
#include <cmath>

namespace qr::rtc {
namespace {

constexpr double kUp = 0.0087;
constexpr double kDown = 0.039;
constexpr double kOverusingMs = 10;
constexpr double kMaxJumpMs = 15;
constexpr double kMinThreshold = 6;
constexpr double kMaxThreshold = 600;
constexpr int64_t kMaxAdaptStepUs = 100'000;

}  // namespace

BandwidthUsage OveruseDetector::detect(double trend, double sendDeltaMs, int deltas,
                                       int64_t nowUs) {
    if (deltas < 2) return BandwidthUsage::Normal;
    if (trend > threshold_) {
        overusingMs_ = overusingMs_ < 0 ? sendDeltaMs / 2 : overusingMs_ + sendDeltaMs;
        ++overuseCount_;
        if (overusingMs_ > kOverusingMs && overuseCount_ > 1 && trend >= previousTrend_) {
            overusingMs_ = 0;
            overuseCount_ = 0;
            state_ = BandwidthUsage::Overusing;
        }
    } else if (trend < -threshold_) {
        overusingMs_ = -1;
        overuseCount_ = 0;
        state_ = BandwidthUsage::Underusing;
    } else {
        overusingMs_ = -1;
        overuseCount_ = 0;
        state_ = BandwidthUsage::Normal;
    }
    previousTrend_ = trend;
    adapt(trend, nowUs);
    return state_;
}

void OveruseDetector::adapt(double trend, int64_t nowUs) {
    if (lastAdaptUs_ < 0) lastAdaptUs_ = nowUs;
    const double magnitude = std::fabs(trend);
    if (magnitude > threshold_ + kMaxJumpMs) {
        lastAdaptUs_ = nowUs;
        return;
    }
    const double k = magnitude < threshold_ ? kDown : kUp;
    const double stepMs =
        static_cast<double>(std::min(nowUs - lastAdaptUs_, kMaxAdaptStepUs)) / 1000.0;
    threshold_ = std::clamp(threshold_ + k * (magnitude - threshold_) * stepMs, kMinThreshold,
                            kMaxThreshold);
    lastAdaptUs_ = nowUs;
}

}  // namespace qr::rtc
