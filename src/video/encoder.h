// The in-process H.264 encoder (vencode) and the factory the encoder loop
// makes its encoders with.
//
// New() makes a software encoder (libx264, x264_encoder.h): constrained
// baseline, Annex B with an access unit delimiter in front of every access
// unit (the format of the ffmpeg back end's samples), no B-frames, no
// lookahead, slice threads, VBV rate control at a target that can change
// while it runs. available() is true wherever libx264 opens, and start-up
// then chooses this back end ("vt") over ffmpeg.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "capture/frame.h"
#include "video/i420.h"

namespace qr::vencode {

enum class KeyFrame {
    Auto,
    Force,  // the unit must let a decoder start there: a key frame with its parameter sets
};

// Rate limits of every encoder, in bits per second.
inline constexpr int64_t kMinBitrate = 150'000;
inline constexpr int64_t kDefaultMaxBitrate = 20'000'000;
// Where an encoder starts before anyone sets a target.
inline constexpr int64_t kDefaultStartBitrate = 2'000'000;
// Unasked, a key frame comes once per this many seconds' worth of frames at
// Settings::fps (later when ticks are dropped).
inline constexpr std::chrono::seconds kKeyFrameSafetyInterval{60};

struct Settings {
    int64_t fps = 8;                              // the loop's frame rate, at least 1
    int64_t startBitrate = kDefaultStartBitrate;  // clamped like every target
    int64_t maxBitrate = kDefaultMaxBitrate;      // the ceiling; raised to kMinBitrate if below
    video::PixelOrder order = video::PixelOrder::RGBA;
};

// `bitsPerSecond` within [kMinBitrate, the settings' ceiling].
int64_t clampBitrate(int64_t bitsPerSecond, const Settings& settings);

// encode() and close() are used by one thread, one call at a time;
// setTargetBitrate() and targetBitrate() may be called from any thread at
// any time, also while encode() runs.
class Encoder {
  public:
    virtual ~Encoder() = default;
    // Releases the encoder; it is not used afterwards.
    virtual void close() = 0;
    // One access unit in Annex B form (start codes included) for a frame of
    // the encoder's size; empty when there is nothing to emit for it.
    virtual Result<std::vector<uint8_t>> encode(const capture::Frame& frame, KeyFrame key) = 0;
    // The same from a picture already in 4:2:0 (BT.601, limited range, as
    // video::toI420Fast() converts) of the encoder's size, for an encoder
    // whose factory says takesI420(); this one fails.
    virtual Result<std::vector<uint8_t>> encodeI420(const video::I420View& picture, KeyFrame key);
    // Asks for a new target bit rate, clamped to the encoder's floor and
    // ceiling; the next encode() applies it (rate, VBV maximum and a VBV
    // buffer of about one frame interval). Encoders without rate control ignore it.
    virtual void setTargetBitrate(int64_t /*bitsPerSecond*/) {}
    // The target last asked for, after clamping (the start rate before any);
    // 0 for an encoder without rate control.
    virtual int64_t targetBitrate() const { return 0; }
};

using EncoderPtr = std::unique_ptr<Encoder>;

// An encoder for frames of w x h pixels (both even and positive; anything
// else is an error, as is a size libx264 refuses).
Result<EncoderPtr> New(int64_t w, int64_t h, const Settings& settings);
Result<EncoderPtr> New(int64_t w, int64_t h);

// Whether New() can make an encoder (the one made is closed at once): the
// probe of start-up.
bool available();

class EncoderFactory {
  public:
    virtual ~EncoderFactory() = default;
    virtual Result<EncoderPtr> create(int64_t w, int64_t h) = 0;
    // Whether its encoders take encodeI420(): the loop then converts the
    // grab itself, while it is scaled, rather than handing over RGBA.
    virtual bool takesI420() const { return false; }
};

// The factory over New().
class PlatformEncoders final : public EncoderFactory {
  public:
    explicit PlatformEncoders(Settings settings = {}) : settings_(settings) {}
    Result<EncoderPtr> create(int64_t w, int64_t h) override { return New(w, h, settings_); }
    bool takesI420() const override { return true; }

  private:
    Settings settings_;
};

}  // namespace qr::vencode
