#include "rtc/impl/inter_arrival.h"

#include <cstdlib>

namespace qr::rtc {
namespace {

// A jump this large between groups is a reset of the receiver's clock or a
// long stall, not queueing: start again.
constexpr int64_t kJumpUs = 3'000'000;

}  // namespace

bool InterArrival::belongs(int64_t sendUs, int64_t arrivalUs) const {
    if (sendUs - current_->firstSendUs <= kGroupUs) return true;
    // A burst that the network delivers together belongs together too.
    int64_t arrivalDelta = arrivalUs - current_->lastArrivalUs;
    int64_t sendDelta = sendUs - current_->lastSendUs;
    return arrivalDelta < kGroupUs && arrivalDelta - sendDelta < 0;
}

std::optional<InterArrival::Delta> InterArrival::add(int64_t sendUs, int64_t arrivalUs) {
    if (!current_) {
        current_ = Group{sendUs, sendUs, arrivalUs, arrivalUs};
        return std::nullopt;
    }
    if (sendUs < current_->firstSendUs) return std::nullopt;
    if (belongs(sendUs, arrivalUs)) {
        if (sendUs > current_->lastSendUs) current_->lastSendUs = sendUs;
        if (arrivalUs > current_->lastArrivalUs) current_->lastArrivalUs = arrivalUs;
        return std::nullopt;
    }
    std::optional<Delta> out;
    if (previous_) {
        Delta d;
        d.sendDeltaUs = current_->lastSendUs - previous_->lastSendUs;
        d.arrivalDeltaUs = current_->lastArrivalUs - previous_->lastArrivalUs;
        d.arrivalUs = current_->lastArrivalUs;
        if (std::llabs(d.arrivalDeltaUs - d.sendDeltaUs) > kJumpUs || d.arrivalDeltaUs < 0) {
            reset();
            current_ = Group{sendUs, sendUs, arrivalUs, arrivalUs};
            return std::nullopt;
        }
        out = d;
    }
    previous_ = current_;
    current_ = Group{sendUs, sendUs, arrivalUs, arrivalUs};
    return out;
}

void InterArrival::reset() {
    current_.reset();
    previous_.reset();
}

}  // namespace qr::rtc
