#include "rtc/impl/trendline_estimator.h"

#include <algorithm>

namespace qr::rtc {
namespace {

constexpr int kMaxDeltas = 60;

// The slope of the least-squares line through the points; 0 when they all
// share one x.
double slope(const std::deque<std::pair<double, double>>& points) {
    double sumX = 0, sumY = 0;
    for (const auto& [x, y] : points) {
        sumX += x;
        sumY += y;
    }
    const double n = static_cast<double>(points.size());
    const double meanX = sumX / n, meanY = sumY / n;
    double num = 0, den = 0;
    for (const auto& [x, y] : points) {
        num += (x - meanX) * (y - meanY);
        den += (x - meanX) * (x - meanX);
    }
    return den == 0 ? 0 : num / den;
}

}  // namespace

void TrendlineEstimator::update(double delayVariationMs, int64_t arrivalUs) {
    if (firstArrivalUs_ < 0) firstArrivalUs_ = arrivalUs;
    deltas_ = std::min(deltas_ + 1, kMaxDeltas);
    accumulatedMs_ += delayVariationMs;
    smoothedMs_ = config_.smoothing * smoothedMs_ + (1 - config_.smoothing) * accumulatedMs_;
    points_.emplace_back(static_cast<double>(arrivalUs - firstArrivalUs_) / 1000.0, smoothedMs_);
    if (points_.size() > config_.window) points_.pop_front();
    if (points_.size() == config_.window)
        modifiedTrend_ = static_cast<double>(deltas_) * slope(points_) * config_.gain;
}

}  // namespace qr::rtc
