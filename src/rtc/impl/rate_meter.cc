#include "rtc/impl/rate_meter.h"

#include <algorithm>

namespace qr::rtc {

void RateMeter::add(int64_t atUs, size_t bytes) {
    if (!firstUs_) firstUs_ = atUs;
    samples_.emplace_back(atUs, bytes);
    bytes_ += bytes;
}

void RateMeter::expire(int64_t nowUs) const {
    while (!samples_.empty() && samples_.front().first <= nowUs - windowUs_) {
        bytes_ -= samples_.front().second;
        samples_.pop_front();
    }
}

std::optional<int64_t> RateMeter::rate(int64_t nowUs, int64_t minSpanUs) const {
    if (!firstUs_) return std::nullopt;
    expire(nowUs);
    int64_t span = std::min(windowUs_, nowUs - *firstUs_);
    if (span < std::max<int64_t>(minSpanUs, 1)) return std::nullopt;
    return static_cast<int64_t>(static_cast<double>(bytes_) * 8e6 / static_cast<double>(span));
}

void RateMeter::reset() {
    samples_.clear();
    bytes_ = 0;
    firstUs_.reset();
}

}  // namespace qr::rtc
