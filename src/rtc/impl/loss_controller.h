// The loss-based part of the estimate, from the fraction lost that each
// receiver report carries: above 10 % the rate is cut by half the loss
// (rate * (1 - 0.5 p)); below 2 % the limit rises 5 % per report; between
// the two it holds. Without loss it sets no limit at all, so the
// delay-based estimate leads; a limit that has risen well above the
// estimate in force is lifted.
//
// Not thread-safe.
#pragma once

#include <cstdint>
#include <optional>

namespace qr::rtc {

class LossController {
  public:
    // One report's fraction lost (0..1), the estimate in force, and how
    // long ago it last fell (nullopt: never).
    void onReport(double lossFraction, int64_t currentBps, std::optional<int64_t> sinceDecreaseUs,
                  int64_t rttUs);
    // The rate loss allows; nullopt: no limit.
    std::optional<int64_t> limit() const { return limit_; }
    double lastLoss() const { return lastLoss_; }

  private:
    std::optional<int64_t> limit_;
    double lastLoss_ = 0;
};

}  // namespace qr::rtc
