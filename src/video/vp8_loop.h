// VP8 encoded in-process: the capture loop of a session whose track bound
// VP8 (the viewer has no H.264). Never recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/stop_signal.h"
#include "capture/grabber.h"
#include "capture/scale.h"
#include "rtc/video_track.h"
#include "video/encoder.h"
#include "video/encoder_loop.h"

namespace qr::video {

struct Vp8LoopConfig {
    std::chrono::nanoseconds frameGap{125'000'000};  // positive
    int64_t maxWidth = capture::kDefaultMaxWidth;    // 0 or below: no cap
    BitrateSource targetBitrate = {};                // empty: the encoder's own target
};

// captureLoopEncoded() (encoder_loop.h) with `encoders` (a Vp8Encoders in
// the agent) and no recording.
void captureLoopVP8(const Vp8LoopConfig& config, capture::Grabber& grabber,
                    const std::function<int64_t()>& currentDisplay,
                    vencode::EncoderFactory& encoders, rtc::VideoTrack& track, StopSignal& stop);

}  // namespace qr::video
