// The JPEG frame stream: one binary message per frame on the "frames" data
// channel, each exactly one JPEG image.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/stop_signal.h"
#include "capture/grabber.h"
#include "capture/scale.h"
#include "rtc/data_channel.h"

namespace qr::capture {

struct JpegLoopSettings {
    int64_t maxWidth = kDefaultMaxWidth;             // width cap; 0 or below: none
    int64_t quality = 55;                            // clamped to 1..100 when encoding
    std::chrono::nanoseconds frameGap{125'000'000};  // the period; must be positive
};

// Above this many buffered bytes a tick is skipped before any capture work.
inline constexpr uint64_t kFramesHighWater = 1'048'576;

// Runs on the caller's thread until the stop signal is raised (checked at
// every wait; it wins over a due tick), the channel is found not open at a
// tick, or a send fails ("send frame: %v" is logged). Ticks fall at
// start + k * frameGap, the first one period after the start; a tick missed
// during a slow frame is taken at once, further ones are dropped.
//
// At each tick: back-pressure (more than 1 MiB buffered skips the tick),
// grab the display that currentDisplay() names ("grab: %v" is logged on
// failure), fit it to the width cap, encode, send. A frame larger than the
// channel's maximum message size (0: no limit) is encoded again at
// q = max(10, q / 2) while q > 10, and the tick is skipped if it still does
// not fit; the first such frame of a loop logs one warning.
void captureLoopJPEG(Grabber& grabber, const std::function<int64_t()>& currentDisplay,
                     const JpegLoopSettings& settings, StopSignal& stop, rtc::DataChannel& frames);

}  // namespace qr::capture
