#include "rtc/testing/link_shaper.h"

#include <algorithm>
#include <cmath>

namespace qr::rtc {

LinkShaper::LinkShaper(ShaperConfig config)
    : config_(config), tokens_(static_cast<double>(config.burstBytes)) {}

void LinkShaper::setRate(int64_t bps) { config_.rateBps = bps; }

size_t LinkShaper::queuedBytes(int64_t nowUs) {
    while (!queue_.empty() && queue_.front().first <= nowUs) {
        queued_ -= queue_.front().second;
        queue_.pop_front();
    }
    return queued_;
}

std::optional<int64_t> LinkShaper::admit(size_t bytes, int64_t nowUs) {
    if (config_.rateBps <= 0) return nowUs + config_.delayUs;
    const size_t waiting = queuedBytes(nowUs);
    if (config_.queueLimitBytes > 0 && waiting + bytes > config_.queueLimitBytes)
        return std::nullopt;
    const double bytesPerUs = static_cast<double>(config_.rateBps) / 8e6;
    const int64_t start = std::max(nowUs, lastDepartureUs_);
    double tokens = tokens_;
    if (lastDepartureUs_ >= 0)
        tokens = std::min(static_cast<double>(config_.burstBytes),
                          tokens + static_cast<double>(start - lastDepartureUs_) * bytesPerUs);
    int64_t departure = start;
    const double size = static_cast<double>(bytes);
    if (tokens >= size) {
        tokens -= size;
    } else {
        departure += static_cast<int64_t>(std::ceil((size - tokens) / bytesPerUs));
        tokens = 0;
    }
    tokens_ = tokens;
    lastDepartureUs_ = departure;
    queue_.emplace_back(departure, bytes);
    queued_ += bytes;
    return departure + config_.delayUs;
}

}  // namespace qr::rtc
