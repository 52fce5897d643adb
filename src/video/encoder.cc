#include "video/encoder.h"

#include <algorithm>

#include "video/x264_encoder.h"

namespace qr::vencode {

int64_t clampBitrate(int64_t bitsPerSecond, const Settings& settings) {
    const int64_t ceiling = std::max(settings.maxBitrate, kMinBitrate);
    return std::clamp(bitsPerSecond, kMinBitrate, ceiling);
}

Result<std::vector<uint8_t>> Encoder::encodeI420(const video::I420View&, KeyFrame) {
    return Error("encoder: takes no I420 pictures");
}

Result<EncoderPtr> New(int64_t w, int64_t h, const Settings& settings) {
    return video::newX264Encoder(w, h, settings);
}

Result<EncoderPtr> New(int64_t w, int64_t h) { return New(w, h, Settings{}); }

bool available() {
    // Any even size does for the probe.
    auto probe = New(640, 480);
    if (!probe) return false;
    if (*probe) (*probe)->close();
    return true;
}

}  // namespace qr::vencode
