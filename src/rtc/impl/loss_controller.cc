#include "rtc/impl/loss_controller.h"

#include <algorithm>

namespace qr::rtc {
namespace {

constexpr double kHighLoss = 0.10;
constexpr double kLowLoss = 0.02;
constexpr double kIncrease = 1.05;
// A limit this far above the estimate in force no longer binds.
constexpr double kLift = 1.5;
// What a receiver report covers, about (browsers send one a second).
constexpr int64_t kReportSpanUs = 1'000'000;

}  // namespace

void LossController::onReport(double loss, int64_t currentBps,
                              std::optional<int64_t> sinceDecreaseUs, int64_t rttUs) {
    lastLoss_ = std::clamp(loss, 0.0, 1.0);
    if (lastLoss_ > kHighLoss) {
        if (sinceDecreaseUs && *sinceDecreaseUs < kReportSpanUs + rttUs) return;
        int64_t base = limit_ ? std::min(*limit_, currentBps) : currentBps;
        limit_ = static_cast<int64_t>(static_cast<double>(base) * (1 - 0.5 * lastLoss_));
    } else if (lastLoss_ < kLowLoss && limit_) {
        limit_ = static_cast<int64_t>(static_cast<double>(*limit_) * kIncrease);
        if (static_cast<double>(*limit_) > kLift * static_cast<double>(currentBps)) limit_.reset();
    }
}

}  // namespace qr::rtc
