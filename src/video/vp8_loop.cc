#include "video/vp8_loop.h"

#include "video/encoder_loop.h"

namespace qr::video {

void captureLoopVP8(const Vp8LoopConfig& config, capture::Grabber& grabber,
                    const std::function<int64_t()>& currentDisplay,
                    vencode::EncoderFactory& encoders, rtc::VideoTrack& track, StopSignal& stop) {
    captureLoopEncoded({config.frameGap, config.maxWidth, {}, config.targetBitrate, {}}, grabber,
                       currentDisplay, encoders, track, stop);
}

}  // namespace qr::video
