#include "base/ticker.h"

namespace qr {

Ticker::Ticker(std::chrono::nanoseconds period, Clock::time_point start)
    : period_(period.count() > 0 ? period : std::chrono::nanoseconds(1)),
      start_(start),
      due_(start + period_) {}

void Ticker::taken(Clock::time_point now) {
    auto k = (now - start_) / period_ + 1;
    due_ = start_ + k * period_;
}

Ticker::Wake Ticker::wait(StopSignal& stop) {
    if (stop.raised()) return Wake::Stop;
    if (Clock::now() < due_ && stop.waitUntil(due_)) return Wake::Stop;
    if (stop.raised()) return Wake::Stop;
    taken(Clock::now());
    return Wake::Tick;
}

}  // namespace qr
