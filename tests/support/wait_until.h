// Polls a condition that has no event to wait on (a counter another thread
// bumps, a flag a library callback sets) until it holds or the time is up.
// Where there is an event, wait on it instead (watched.h).
#pragma once

#include <chrono>
#include <thread>

namespace qr::testsupport {

template <class P>
bool waitUntil(P pred, std::chrono::steady_clock::duration timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qr::testsupport
