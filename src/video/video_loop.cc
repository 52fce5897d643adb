#include "video/video_loop.h"

#include <utility>

namespace qr::video {

VideoLoop ffmpegVideoLoop(FFmpegConfig config, std::shared_ptr<capture::Grabber> grabber,
                          capture::DisplaySource& display) {
    return [config = std::move(config), grabber = std::move(grabber), &display](
               const rtc::VideoTrackPtr& track, const StopPtr& stop) {
        if (!track || !stop || !grabber) return;
        captureLoopFFmpeg(
            config, *grabber, [&display] { return display.curDisplay(); }, *track, *stop);
    };
}

VideoLoop h264VideoLoop(H264LoopConfig config, std::shared_ptr<capture::Grabber> grabber,
                        capture::DisplaySource& display,
                        std::shared_ptr<vencode::EncoderFactory> encoders) {
    return [config = std::move(config), grabber = std::move(grabber), &display,
            encoders = std::move(encoders)](const rtc::VideoTrackPtr& track, const StopPtr& stop) {
        if (!track || !stop || !grabber || !encoders) return;
        captureLoopH264(
            config, *grabber, [&display] { return display.curDisplay(); }, *encoders, *track,
            *stop);
    };
}

VideoLoop vp8VideoLoop(Vp8LoopConfig config, std::shared_ptr<capture::Grabber> grabber,
                       capture::DisplaySource& display,
                       std::shared_ptr<vencode::EncoderFactory> encoders) {
    return [config = std::move(config), grabber = std::move(grabber), &display,
            encoders = std::move(encoders)](const rtc::VideoTrackPtr& track, const StopPtr& stop) {
        if (!track || !stop || !grabber || !encoders) return;
        captureLoopVP8(
            config, *grabber, [&display] { return display.curDisplay(); }, *encoders, *track,
            *stop);
    };
}

}  // namespace qr::video
