#include "video/video_loop.h"

#include <utility>

namespace qr::video {

VideoLoop ffmpegVideoLoop(FFmpegConfig config, std::shared_ptr<capture::Grabber> grabber,
                          std::function<int64_t()> currentDisplay) {
    return [config = std::move(config), grabber = std::move(grabber),
            currentDisplay = std::move(currentDisplay)](const rtc::VideoTrackPtr& track,
                                                        const StopPtr& stop) {
        if (!track || !stop || !grabber) return;
        captureLoopFFmpeg(config, *grabber, currentDisplay, *track, *stop);
    };
}

VideoLoop h264VideoLoop(H264LoopConfig config, std::shared_ptr<capture::Grabber> grabber,
                        std::function<int64_t()> currentDisplay,
                        std::shared_ptr<vencode::EncoderFactory> encoders) {
    return [config = std::move(config), grabber = std::move(grabber),
            currentDisplay = std::move(currentDisplay),
            encoders = std::move(encoders)](const rtc::VideoTrackPtr& track, const StopPtr& stop) {
        if (!track || !stop || !grabber || !encoders) return;
        captureLoopH264(config, *grabber, currentDisplay, *encoders, *track, *stop);
    };
}

VideoLoop vp8VideoLoop(Vp8LoopConfig config, std::shared_ptr<capture::Grabber> grabber,
                       std::function<int64_t()> currentDisplay,
                       std::shared_ptr<vencode::EncoderFactory> encoders) {
    return [config, grabber = std::move(grabber), currentDisplay = std::move(currentDisplay),
            encoders = std::move(encoders)](const rtc::VideoTrackPtr& track, const StopPtr& stop) {
        if (!track || !stop || !grabber || !encoders) return;
        captureLoopVP8(config, *grabber, currentDisplay, *encoders, *track, *stop);
    };
}

}  // namespace qr::video
