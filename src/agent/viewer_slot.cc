#include "agent/viewer_slot.h"

#include <utility>

namespace qr::agent {

StopPtr ViewerSlot::adoptPC(rtc::PeerConnectionPtr pc) {
    std::lock_guard lock(connMutex_);
    pc_ = std::move(pc);
    return stop_;
}

rtc::PeerConnectionPtr ViewerSlot::currentPC() {
    std::lock_guard lock(connMutex_);
    return pc_;
}

StopPtr ViewerSlot::currentStop() {
    std::lock_guard lock(connMutex_);
    return stop_;
}

void ViewerSlot::renewStop() {
    StopPtr fresh = StopSignal::make();
    std::lock_guard lock(connMutex_);
    stop_ = std::move(fresh);
}

rtc::PeerConnectionPtr ViewerSlot::takeForTeardown() {
    StopPtr fresh = StopSignal::make();
    rtc::PeerConnectionPtr old;
    StopPtr raised;
    {
        std::lock_guard lock(connMutex_);
        old = std::exchange(pc_, nullptr);
        if (stop_) raised = std::exchange(stop_, std::move(fresh));
    }
    // Raised after the lock: raising takes the signal's own lock.
    if (raised) raised->raise();
    return old;
}

}  // namespace qr::agent
