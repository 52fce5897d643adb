// H.264 encoded in-process: the capture loop of the "vt" back end, over an
// encoder factory (encoder.h).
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
#include "video/recording.h"

namespace qr::video {

struct H264LoopConfig {
    std::chrono::nanoseconds frameGap{125'000'000};  // positive
    int64_t maxWidth = capture::kDefaultMaxWidth;    // 0 or below: no cap
    RecordingConfig recording;                       // dir empty: no recording
    // The encoder's target bit rate (encoder_loop.h); empty: never known.
    BitrateSource targetBitrate;
};

// Runs on the caller's thread until the stop signal or a failed sample
// write. The peer connection starts it on a thread of its own, once, when
// the connection first reaches the connected state and the back end is not
// ffmpeg (it logs "streaming display %d (h264 vt)" first):
//
//   [&agent, &encoders](rtc::VideoTrackPtr track, StopPtr stop) {
//       video::captureLoopH264(config, *agent.grabber,
//                              [&] { return agent.curDisplay(); }, encoders, *track, *stop);
//   }
//
// A ticker at frameGap (missed ticks dropped), then openRecording(). Every
// tick: grab currentDisplay() ("grab: %v", skip the tick), fit the frame
// to maxWidth with even sizes; a held encoder of another size is closed;
// without one, create one of the frame's size ("encoder create %dx%d: %v"
// and skip the tick, again at every tick while it fails); encode, forcing a
// key frame for the first frame of each encoder and for a viewer's PLI or
// FIR (at most one per kKeyFrameRequestGap), handing the encoder the target
// of targetBitrate every kBitratePollGap ("encode: %v — recreating
// encoder" drops the encoder on failure); an empty output does nothing
// more; otherwise append it to the recording, then write it as one sample
// of frameGap ("write sample: %v" ends the loop). Every way out closes the
// held encoder and the recording.
void captureLoopH264(const H264LoopConfig& config, capture::Grabber& grabber,
                     const std::function<int64_t()>& currentDisplay,
                     vencode::EncoderFactory& encoders, rtc::VideoTrack& track, StopSignal& stop);

}  // namespace qr::video
