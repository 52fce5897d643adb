// A ticker that drops missed ticks instead of queueing them.
//
// Ticks fall due at start + k * period (the first one period after the
// start). At most one tick is kept pending: a tick that fell due while the
// caller was busy is delivered at once, any further missed ticks are dropped.
// When the stop signal is raised, wait() reports Stop even if a tick is due.
#pragma once

#include <chrono>

#include "base/stop_signal.h"

namespace qr {

class Ticker {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Wake { Tick, Stop };

    // period must be positive.
    explicit Ticker(std::chrono::nanoseconds period, Clock::time_point start = Clock::now());

    // Blocks until the next tick or the stop signal.
    Wake wait(StopSignal& stop);

    // The time at which the next tick falls due.
    Clock::time_point due() const { return due_; }

    // Marks a tick taken at `now`: the next one is the first grid point after it.
    void taken(Clock::time_point now);

  private:
    std::chrono::nanoseconds period_;
    Clock::time_point start_;
    Clock::time_point due_;
};

}  // namespace qr
