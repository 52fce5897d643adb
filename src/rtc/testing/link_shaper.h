// A bottleneck for a datagram link in one direction: a token bucket (rate,
// burst) that datagrams wait for in a FIFO queue of limited size, then a
// fixed propagation delay. Like a tc tbf qdisc with a delay behind it. It
// only decides times, so that MemoryLink (real time) and a simulation
// (simulated time) share it.
//
// Times in microseconds by the caller's clock; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace qr::rtc {

struct ShaperConfig {
    int64_t rateBps = 0;         // 0: no bottleneck
    size_t burstBytes = 3'000;   // tokens the bucket holds
    size_t queueLimitBytes = 0;  // 0: unlimited; what does not fit is dropped
    int64_t delayUs = 0;         // after the bottleneck
};

class LinkShaper {
  public:
    explicit LinkShaper(ShaperConfig config);

    // From now on; what waits keeps its place.
    void setRate(int64_t bps);
    int64_t rate() const { return config_.rateBps; }

    // When a datagram of `bytes` handed over at `nowUs` arrives at the far
    // end; nullopt when the queue has no room for it (dropped). Calls come
    // in time order.
    std::optional<int64_t> admit(size_t bytes, int64_t nowUs);

    // Bytes waiting for the bottleneck at `nowUs`.
    size_t queuedBytes(int64_t nowUs);

  private:
    ShaperConfig config_;
    double tokens_;
    int64_t lastDepartureUs_ = -1;
    std::deque<std::pair<int64_t, size_t>> queue_;  // departure time, size
    size_t queued_ = 0;
};

}  // namespace qr::rtc
