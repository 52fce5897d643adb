// The capture loop over an in-process encoder, whatever its codec: the H.264
// loop (h264_loop.h) and the VP8 loop (vp8_loop.h) are this loop with their
// encoder factories.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "base/stop_signal.h"
#include "capture/grabber.h"
#include "capture/scale.h"
#include "rtc/video_track.h"
#include "video/encoder.h"
#include "video/recording.h"

namespace qr::video {

// Where the encoder's target bit rate comes from: asked with the loop's
// track, on the loop's thread; bits per second, 0 while unknown (the
// encoder keeps the rate it has).
using BitrateSource = std::function<int64_t(const rtc::VideoTrack& track)>;

// The target is asked for at most this often.
inline constexpr std::chrono::milliseconds kBitratePollGap{200};
// The H.264 loop's: a viewer's key-frame requests make at most one key
// frame in this time; a request within it is kept until it has passed.
inline constexpr std::chrono::milliseconds kKeyFrameRequestGap{300};

struct EncoderLoopConfig {
    std::chrono::nanoseconds frameGap{125'000'000};  // positive
    int64_t maxWidth = capture::kDefaultMaxWidth;    // 0 or below: no cap
    RecordingConfig recording;                       // dir empty: no recording
    BitrateSource targetBitrate;                     // empty: never known
    // The least time from a key frame to one a viewer asked for; 0: none.
    std::chrono::milliseconds keyFrameRequestGap{0};
};

// Runs on the caller's thread until the stop signal or a failed sample
// write. A ticker at frameGap (missed ticks dropped), then openRecording().
// Every tick: grab currentDisplay() ("grab: %v", skip the tick), fit the
// frame to maxWidth with even sizes (for a factory that takesI420(): the
// grabber's view scaled and converted into one I420 picture kept for the
// whole loop, grabI420(), and handed to encodeI420()); a held encoder of another size is
// closed; without one, create one of the frame's size ("encoder create
// %dx%d: %v" and skip the tick, again at every tick while it fails); encode,
// forcing a key frame for the first frame of each encoder and for the first
// frame after the viewer asked for one (the track's key-frame handler is the
// loop's while it runs; at most one such key frame per keyFrameRequestGap
// after the last key frame, a request in between waiting for it); before
// encoding, every kBitratePollGap, a known target from targetBitrate that
// differs from the encoder's is handed to it (a new encoder gets the last
// known one at once); "encode: %v — recreating encoder" drops the encoder
// on failure; an empty output does nothing more; otherwise append it to the
// recording, then write it as one sample of frameGap ("write sample: %v"
// ends the loop). Every way out closes the held encoder and the recording
// and removes the key-frame handler.
void captureLoopEncoded(const EncoderLoopConfig& config, capture::Grabber& grabber,
                        const std::function<int64_t()>& currentDisplay,
                        vencode::EncoderFactory& encoders, rtc::VideoTrack& track,
                        StopSignal& stop);

}  // namespace qr::video
