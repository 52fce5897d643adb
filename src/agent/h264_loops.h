// The agent's H.264 pipelines, one per back end, reading the display from
// the viewer's slot.
#pragma once

#include <utility>

#include "session/services.h"
#include "video/video_loop.h"

namespace qr::agent {

class H264Loops final : public session::H264Loop {
  public:
    H264Loops(video::VideoLoop ffmpeg, video::VideoLoop inProcess);
    // FFmpeg: the ffmpeg child; every other back end: the in-process encoder.
    void run(rtc::VideoTrackPtr track, StopPtr stop, session::H264Backend backend) override;

  private:
    const video::VideoLoop ffmpeg_;
    const video::VideoLoop inProcess_;
};

// The agent's VP8 pipeline (a viewer without H.264).
class Vp8LoopRunner final : public session::Vp8Loop {
  public:
    explicit Vp8LoopRunner(video::VideoLoop loop) : loop_(std::move(loop)) {}
    void run(rtc::VideoTrackPtr track, StopPtr stop) override {
        if (loop_) loop_(std::move(track), std::move(stop));
    }

  private:
    const video::VideoLoop loop_;
};

}  // namespace qr::agent
