#include "rtc/impl/pacer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace qr::rtc {

void Pacer::setEstimate(int64_t bps) {
    pacingBps_ =
        std::max<int64_t>(static_cast<int64_t>(static_cast<double>(bps) * kPacingFactor), 10'000);
}

void Pacer::setMaxWait(int64_t us) { maxWaitUs_ = std::max<int64_t>(us, 1'000); }

double Pacer::rateBytesPerUs() const {
    double rate = static_cast<double>(pacingBps_) / 8e6;
    if (queue_.empty()) return rate;
    // Never slower than what empties the queue before its oldest packet
    // has waited the longest wait.
    const int64_t left = std::max<int64_t>(maxWaitUs_ - oldestWaitUs(lastUs_), 1'000);
    return std::max(rate, static_cast<double>(bytes_) / static_cast<double>(left));
}

void Pacer::drain(int64_t nowUs) {
    if (lastUs_ >= 0 && nowUs > lastUs_)
        debtBytes_ =
            std::max(0.0, debtBytes_ - rateBytesPerUs() * static_cast<double>(nowUs - lastUs_));
    if (nowUs > lastUs_) lastUs_ = nowUs;
}

void Pacer::enqueue(rtp::Packet packet, Kind kind, int64_t nowUs) {
    drain(nowUs);
    bytes_ += sizeOf(packet);
    Queued q{std::move(packet), kind, nowUs};
    if (kind == Kind::Retransmission) {
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(retransmissions_), std::move(q));
        ++retransmissions_;
    } else {
        queue_.push_back(std::move(q));
    }
}

std::optional<Pacer::Queued> Pacer::next(int64_t nowUs) {
    drain(nowUs);
    if (queue_.empty()) return std::nullopt;
    const double burst = rateBytesPerUs() * static_cast<double>(kBurstUs);
    // Past the longest wait a packet leaves whatever the budget says.
    if (debtBytes_ >= burst && oldestWaitUs(nowUs) < maxWaitUs_) return std::nullopt;
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    if (retransmissions_ > 0) --retransmissions_;
    const size_t size = sizeOf(q.packet);
    bytes_ -= size;
    debtBytes_ += static_cast<double>(size);
    return q;
}

std::optional<int64_t> Pacer::nextSendUs(int64_t nowUs) const {
    if (queue_.empty()) return std::nullopt;
    const double rate = rateBytesPerUs();
    double debt = debtBytes_;
    if (lastUs_ >= 0 && nowUs > lastUs_)
        debt = std::max(0.0, debt - rate * static_cast<double>(nowUs - lastUs_));
    const double over = debt - rate * static_cast<double>(kBurstUs);
    if (over < 0) return nowUs;
    const int64_t byRate = nowUs + static_cast<int64_t>(std::ceil(over / rate)) + 1;
    return std::min(byRate, nowUs + std::max<int64_t>(maxWaitUs_ - oldestWaitUs(nowUs), 0));
}

int64_t Pacer::queueUs() const {
    return static_cast<int64_t>(static_cast<double>(bytes_) * 8e6 /
                                static_cast<double>(pacingBps_));
}

int64_t Pacer::oldestWaitUs(int64_t nowUs) const {
    if (queue_.empty()) return 0;
    int64_t oldest = queue_.front().enqueuedUs;
    // Retransmissions jump the queue: the oldest media packet is behind them.
    if (retransmissions_ < queue_.size())
        oldest = std::min(oldest, queue_[retransmissions_].enqueuedUs);
    return nowUs - oldest;
}

}  // namespace qr::rtc
