#include "rtc/impl/receive_backlog.h"

namespace qr::rtc {

bool ReceiveBacklog::accepting() {
    if (!paused_.load() && bytes_.load() < kHigh) return true;
    paused_ = true;
    // The handlers may have caught up between the two lines above, with no
    // pause yet to lift: then go on at once.
    return bytes_.load() <= kLow && paused_.exchange(false);
}

void ReceiveBacklog::release(uint64_t n) {
    if (bytes_.fetch_sub(n) - n > kLow || !paused_.exchange(false)) return;
    std::lock_guard<std::mutex> lock(resumeMutex_);
    if (resume_) resume_();
}

void ReceiveBacklog::detach() {
    std::lock_guard<std::mutex> lock(resumeMutex_);
    resume_ = nullptr;
}

}  // namespace qr::rtc
