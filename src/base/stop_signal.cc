#include "base/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace qr {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() = default;

void StopSignal::raise() {
    {
        std::lock_guard lock(raisedMutex_);
        if (raised_.exchange(true, std::memory_order_acq_rel)) return;
    }
    // The descriptor first: a waiter woken below may poll it straight away.
    if (fd_) {
        uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
    }
    raisedCond_.notify_all();
}

bool StopSignal::waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(raisedMutex_);
    return raisedCond_.wait_until(lock, deadline, [&] { return raised(); });
}

void StopSignal::wait() {
    std::unique_lock lock(raisedMutex_);
    raisedCond_.wait(lock, [&] { return raised(); });
}

}  // namespace qr
