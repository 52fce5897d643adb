// A bit rate over a sliding window of time: bytes added at given instants,
// the rate over the last window. Any clock in microseconds (a sender's
// send times, a receiver's arrival times); not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

namespace qr::rtc {

class RateMeter {
  public:
    explicit RateMeter(int64_t windowUs = 1'000'000) : windowUs_(windowUs) {}

    void add(int64_t atUs, size_t bytes);
    // Bits per second over the window that ends at `nowUs`; over the time
    // since the first sample while that is shorter, and nullopt until
    // `minSpanUs` of samples have been seen.
    std::optional<int64_t> rate(int64_t nowUs, int64_t minSpanUs = 0) const;
    // Forgets everything.
    void reset();

  private:
    void expire(int64_t nowUs) const;

    const int64_t windowUs_;
    mutable std::deque<std::pair<int64_t, size_t>> samples_;
    mutable size_t bytes_ = 0;
    std::optional<int64_t> firstUs_;
};

}  // namespace qr::rtc
