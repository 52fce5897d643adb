// Waiting for a data channel of the WebRTC layer to drain, as a sender with
// flow control does. Header-only; tests and benchmarks that use it link
// qr_rtc.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>

#include "rtc/data_channel.h"

namespace qr::testsupport {

// Waits for the channel's low-amount signal: true once bufferedAmount() is at
// or below `threshold` or the channel has closed, false after `timeout`. The
// promise is shared because the signal may still fire after a timeout.
inline bool waitBufferedLow(rtc::DataChannel& ch, uint64_t threshold,
                            std::chrono::nanoseconds timeout) {
    auto low = std::make_shared<std::promise<void>>();
    auto fired = low->get_future();
    ch.onBufferedAmountLow(threshold, [low] { low->set_value(); });
    return fired.wait_for(timeout) == std::future_status::ready;
}

}  // namespace qr::testsupport
