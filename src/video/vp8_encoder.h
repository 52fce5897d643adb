// VP8 encoded in-process with libvpx, behind the encoder interface the
// encoder loop uses (encoder.h): real-time deadline, error resilient, one
// token partition (what the RTP packetiser expects), screen-content tuning,
// constant bitrate at a target from the frame size, no lag. A forced key
// frame is the next output; otherwise key frames come only every
// kKeyFrameInterval frames.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "video/encoder.h"
#include "video/i420.h"

namespace qr::video {

struct Vp8Settings {
    // Kilobits per second; 0: from the frame size (about one bit per pixel
    // per second, between 300 and 4000).
    unsigned targetKbps = 0;
    // Frames per second the loop runs at (for the rate control).
    unsigned framesPerSecond = 8;
    PixelOrder order = PixelOrder::RGBA;
};

inline constexpr unsigned kKeyFrameInterval = 600;

// The target the settings give a frame of w x h.
unsigned vp8TargetKbps(const Vp8Settings& settings, int64_t w, int64_t h);

// An encoder for frames of w x h (both even and positive), or libvpx's
// error as "vp8 encoder: <text>".
Result<vencode::EncoderPtr> newVp8Encoder(int64_t w, int64_t h, const Vp8Settings& settings);

class Vp8Encoders final : public vencode::EncoderFactory {
  public:
    explicit Vp8Encoders(Vp8Settings settings = {}) : settings_(settings) {}
    Result<vencode::EncoderPtr> create(int64_t w, int64_t h) override {
        return newVp8Encoder(w, h, settings_);
    }

  private:
    Vp8Settings settings_;
};

}  // namespace qr::video
