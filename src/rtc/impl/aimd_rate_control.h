// The rate controller of the delay-based estimate: additive increase,
// multiplicative decrease, driven by the overuse detector's verdicts.
//
//   overusing   decrease to 0.85 x the rate the receiver acknowledged, at
//               most once per round trip (unless that rate fell below half
//               the estimate), then hold;
//   underusing  hold (a queue drains: the rate it drains at says nothing);
//   normal      increase: multiplicatively (8 % per second) while the
//               link's capacity is unknown or far off, additively (about
//               one packet per response time) near the capacity found at
//               earlier decreases. Until the first decrease the increase is
//               50 % per second, so that a fresh connection finds a fast
//               link within seconds rather than in half a minute.
//
// The estimate never rises above 1.5 x the acknowledged rate (+10 kbit/s):
// a sender that uses little of it learns nothing about the link, and its
// estimate must not run away. Floor and ceiling bound it. Times in
// microseconds; not thread-safe.
#pragma once

#include <cstdint>
#include <optional>

#include "rtc/impl/overuse_detector.h"

namespace qr::rtc {

class AimdRateControl {
  public:
    struct Config {
        int64_t startBps = 2'000'000;
        int64_t minBps = 150'000;
        int64_t maxBps = 20'000'000;
    };

    explicit AimdRateControl(Config config);

    // After each feedback: the detector's verdict and the acknowledged rate
    // (nullopt until known). Returns the estimate.
    int64_t update(BandwidthUsage usage, std::optional<int64_t> ackedBps, int64_t nowUs);
    // Another part of the estimate set it (the loss controller cut it).
    void setEstimate(int64_t bps, int64_t nowUs);
    void setRtt(int64_t rttUs) { rttUs_ = rttUs; }

    int64_t estimate() const { return estimate_; }
    // True once a decrease has found the link's capacity.
    bool capacityKnown() const { return capacityKbps_.has_value(); }

  private:
    enum class State { Hold, Increase, Decrease };

    int64_t increased(std::optional<int64_t> ackedBps, int64_t nowUs) const;
    int64_t additiveIncrease(int64_t elapsedUs) const;
    void updateCapacity(int64_t ackedBps);
    bool mayReduceFurther(int64_t nowUs, std::optional<int64_t> ackedBps) const;
    int64_t clamp(int64_t bps) const;

    const Config config_;
    int64_t estimate_;
    State state_ = State::Hold;
    int64_t lastChangeUs_ = -1;
    int64_t rttUs_ = 200'000;
    bool decreasedOnce_ = false;
    // The link's capacity as the decreases found it: mean and variance
    // (normalised by the mean), kbit/s.
    std::optional<double> capacityKbps_;
    double capacityVariance_ = 0.4;
};

}  // namespace qr::rtc
