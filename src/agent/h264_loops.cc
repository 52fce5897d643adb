#include "agent/h264_loops.h"

#include <utility>

namespace qr::agent {

H264Loops::H264Loops(video::VideoLoop ffmpeg, video::VideoLoop inProcess)
    : ffmpeg_(std::move(ffmpeg)), inProcess_(std::move(inProcess)) {}

void H264Loops::run(rtc::VideoTrackPtr track, StopPtr stop, session::H264Backend backend) {
    if (backend == session::H264Backend::FFmpeg) {
        ffmpeg_(std::move(track), std::move(stop));
    } else {
        inProcess_(std::move(track), std::move(stop));
    }
}

}  // namespace qr::agent
