#include "capture/jpeg_loop.h"

#include <new>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/ticker.h"
#include "capture/jpeg.h"
#include "capture/scale.h"

namespace qr::capture {
namespace {

enum class Fit { Fits, TooLarge, EncodeFailed };

// Encodes at the set quality and, while the result is over the channel's
// limit, again at half the quality (not below 10).
Fit encodeToFit(JpegEncoder& enc, const PixelView& frame, Size size, int64_t quality,
                uint64_t limit, bool& warned, std::vector<uint8_t>& buf) {
    int q = clampQuality(quality);
    if (enc.encode(frame, size.w, size.h, q, buf)) return Fit::EncodeFailed;
    if (limit == 0 || buf.size() <= limit) return Fit::Fits;
    if (!warned) {
        warned = true;
        log::printf("warning: frame {} bytes over max message size {}, lowering quality",
                    buf.size(), limit);
    }
    while (q > 10) {
        q = std::max(10, q / 2);
        if (enc.encode(frame, size.w, size.h, q, buf)) return Fit::EncodeFailed;
        if (buf.size() <= limit) return Fit::Fits;
    }
    return Fit::TooLarge;
}

}  // namespace

void captureLoopJPEG(Grabber& grabber, const std::function<int64_t()>& currentDisplay,
                     const JpegLoopSettings& settings, StopSignal& stop, rtc::DataChannel& frames) {
    Ticker ticker(settings.frameGap);
    JpegEncoder encoder;
    std::vector<uint8_t> buf;  // the one buffer every frame is encoded into
    bool warnedOversize = false;
    while (ticker.wait(stop) == Ticker::Wake::Tick) {
        if (frames.readyState() != rtc::ChannelState::Open) return;
        if (frames.bufferedAmount() > kFramesHighWater) continue;
        Fit fit = Fit::EncodeFailed;
        // Scaled band by band while it is encoded, straight from the
        // grabber's buffer in the screen's channel order: no conversion, and
        // no scaled frame.
        Error grabbed = grabber.grabView(currentDisplay(), [&](const PixelView& shot) {
            try {
                const Size size =
                    downscaleSize(shot.width, shot.height, settings.maxWidth, Even::No);
                fit = encodeToFit(encoder, shot, size, settings.quality, frames.maxMessageSize(),
                                  warnedOversize, buf);
            } catch (const std::bad_alloc&) {
                // Counts as a failed encode: the tick is lost, the loop goes on.
            }
        });
        if (grabbed) {
            log::printf("grab: {}", grabbed.text());
            continue;
        }
        if (fit != Fit::Fits) continue;
        Error err = frames.sendBinary(
            std::string_view(reinterpret_cast<const char*>(buf.data()), buf.size()));
        if (err) {
            log::printf("send frame: {}", err.text());
            return;
        }
    }
}

}  // namespace qr::capture
