// The H.264 pipelines as the peer connection starts them: one callable per
// back end, run on a thread of its own with the session's track and stop
// signal, once, when the connection first reaches the connected state.
#pragma once

#include <functional>
#include <memory>

#include "base/stop_signal.h"
#include "capture/display_source.h"
#include "capture/grabber.h"
#include "rtc/video_track.h"
#include "video/encoder.h"
#include "video/ffmpeg_loop.h"
#include "video/h264_loop.h"
#include "video/vp8_loop.h"

namespace qr::video {

// `display` is asked at every tick and outlives every loop made from it.

// Runs until the pipeline is over (see the loops); holds the track and the
// stop signal for that long.
using VideoLoop = std::function<void(rtc::VideoTrackPtr track, StopPtr stop)>;

// The "ffmpeg" back end: captureLoopFFmpeg() (which logs its own
// "streaming display ..." line once ffmpeg runs).
VideoLoop ffmpegVideoLoop(FFmpegConfig config, std::shared_ptr<capture::Grabber> grabber,
                          capture::DisplaySource& display);

// The "vt" back end: captureLoopH264(). The peer connection logs its
// "streaming display %d (h264 vt)" line before it starts the loop.
VideoLoop h264VideoLoop(H264LoopConfig config, std::shared_ptr<capture::Grabber> grabber,
                        capture::DisplaySource& display,
                        std::shared_ptr<vencode::EncoderFactory> encoders);

// The VP8 path of a viewer without H.264: captureLoopVP8(). The peer
// connection logs its "streaming display %d (vp8 in-process, WxH)" line
// before it starts the loop.
VideoLoop vp8VideoLoop(Vp8LoopConfig config, std::shared_ptr<capture::Grabber> grabber,
                       capture::DisplaySource& display,
                       std::shared_ptr<vencode::EncoderFactory> encoders);

}  // namespace qr::video
