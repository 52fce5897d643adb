#include "video/h264_loop.h"

#include "video/encoder_loop.h"

namespace qr::video {

void captureLoopH264(const H264LoopConfig& config, capture::Grabber& grabber,
                     const std::function<int64_t()>& currentDisplay,
                     vencode::EncoderFactory& encoders, rtc::VideoTrack& track, StopSignal& stop) {
    captureLoopEncoded({config.frameGap, config.maxWidth, config.recording, config.targetBitrate,
                        kKeyFrameRequestGap},
                       grabber, currentDisplay, encoders, track, stop);
}

}  // namespace qr::video
