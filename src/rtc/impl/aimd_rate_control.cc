#include "rtc/impl/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace qr::rtc {
namespace {

constexpr double kBeta = 0.85;
constexpr double kIncreasePerSecond = 1.08;
constexpr double kStartIncreasePerSecond = 1.5;
constexpr double kCapacitySmoothing = 0.05;
constexpr int64_t kMinIncreaseBps = 1'000;
constexpr double kBitsPerPacket = 1200 * 8;
constexpr double kFps = 30;

}  // namespace

AimdRateControl::AimdRateControl(Config config)
    : config_(config), estimate_(std::clamp(config.startBps, config.minBps, config.maxBps)) {}

int64_t AimdRateControl::clamp(int64_t bps) const {
    return std::clamp(bps, config_.minBps, config_.maxBps);
}

void AimdRateControl::setEstimate(int64_t bps, int64_t nowUs) {
    estimate_ = clamp(bps);
    lastChangeUs_ = nowUs;
}

void AimdRateControl::updateCapacity(int64_t ackedBps) {
    const double sample = static_cast<double>(ackedBps) / 1000.0;
    if (!capacityKbps_) {
        capacityKbps_ = sample;
    } else {
        *capacityKbps_ = (1 - kCapacitySmoothing) * *capacityKbps_ + kCapacitySmoothing * sample;
    }
    const double norm = std::max(*capacityKbps_, 1.0);
    const double error = *capacityKbps_ - sample;
    capacityVariance_ = std::clamp(
        (1 - kCapacitySmoothing) * capacityVariance_ + kCapacitySmoothing * error * error / norm,
        0.4, 2.5);
}

bool AimdRateControl::mayReduceFurther(int64_t nowUs, std::optional<int64_t> ackedBps) const {
    const int64_t interval = std::clamp<int64_t>(rttUs_, 10'000, 200'000);
    if (lastChangeUs_ < 0 || nowUs - lastChangeUs_ >= interval) return true;
    return ackedBps && *ackedBps < estimate_ / 2;
}

int64_t AimdRateControl::additiveIncrease(int64_t elapsedUs) const {
    const double bitsPerFrame = static_cast<double>(estimate_) / kFps;
    const double packets = std::ceil(bitsPerFrame / kBitsPerPacket);
    const double bitsPerPacket = bitsPerFrame / std::max(packets, 1.0);
    const double responseS = static_cast<double>(rttUs_ + 100'000) / 1e6;
    const double perSecond = std::max(4000.0, bitsPerPacket / responseS);
    return static_cast<int64_t>(perSecond * static_cast<double>(elapsedUs) / 1e6);
}

int64_t AimdRateControl::increased(std::optional<int64_t> ackedBps, int64_t nowUs) const {
    const int64_t elapsed =
        lastChangeUs_ < 0 ? 0 : std::min<int64_t>(nowUs - lastChangeUs_, 1'000'000);
    int64_t next;
    if (capacityKbps_) {
        next = estimate_ + additiveIncrease(elapsed);
    } else {
        const double rate = decreasedOnce_ ? kIncreasePerSecond : kStartIncreasePerSecond;
        const double factor = std::pow(rate, static_cast<double>(elapsed) / 1e6);
        next = estimate_ + std::max<int64_t>(
                               static_cast<int64_t>(static_cast<double>(estimate_) * (factor - 1)),
                               elapsed > 0 ? kMinIncreaseBps : 0);
    }
    if (ackedBps) {
        const int64_t cap = *ackedBps * 3 / 2 + 10'000;
        if (next > cap) next = std::max(estimate_, cap);
    }
    return next;
}

int64_t AimdRateControl::update(BandwidthUsage usage, std::optional<int64_t> ackedBps,
                                int64_t nowUs) {
    switch (usage) {
        case BandwidthUsage::Overusing:
            state_ = State::Decrease;
            break;
        case BandwidthUsage::Underusing:
            state_ = State::Hold;
            break;
        case BandwidthUsage::Normal:
            if (state_ == State::Hold) {
                state_ = State::Increase;
                lastChangeUs_ = nowUs;
            }
            break;
    }
    if (ackedBps && capacityKbps_) {
        const double acked = static_cast<double>(*ackedBps) / 1000.0;
        const double deviation = std::sqrt(capacityVariance_ * *capacityKbps_);
        // Far above what the decreases found: the link changed.
        if (acked > *capacityKbps_ + 3 * deviation) capacityKbps_.reset();
    }
    switch (state_) {
        case State::Hold:
            break;
        case State::Increase:
            estimate_ = clamp(increased(ackedBps, nowUs));
            lastChangeUs_ = nowUs;
            break;
        case State::Decrease: {
            if (!mayReduceFurther(nowUs, ackedBps)) break;
            if (ackedBps && capacityKbps_) {
                const double acked = static_cast<double>(*ackedBps) / 1000.0;
                const double deviation = std::sqrt(capacityVariance_ * *capacityKbps_);
                if (acked < *capacityKbps_ - 3 * deviation) capacityKbps_.reset();
            }
            const int64_t base = ackedBps ? *ackedBps : estimate_;
            int64_t next = static_cast<int64_t>(kBeta * static_cast<double>(base));
            if (next > estimate_) {
                next =
                    capacityKbps_ ? static_cast<int64_t>(kBeta * *capacityKbps_ * 1000) : estimate_;
                next = std::min(next, estimate_);
            }
            if (ackedBps) updateCapacity(*ackedBps);
            decreasedOnce_ = true;
            estimate_ = clamp(next);
            lastChangeUs_ = nowUs;
            state_ = State::Hold;
            break;
        }
    }
    return estimate_;
}

}  // namespace qr::rtc
