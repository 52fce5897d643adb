// The in-process H.264 encoder (vencode) and the factory the encoder loop
// makes its encoders with.
//
// No hardware encoder is available to this build: New() always fails with
// "hardware H.264 encoder not implemented on this platform", so start-up
// chooses ffmpeg or JPEG, and the loop that uses encoders (h264_loop.h) runs
// only with another factory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "capture/frame.h"

namespace qr::vencode {

enum class KeyFrame {
    Auto,
    Force,  // the unit must let a decoder start there: a key frame with its parameter sets
};

// Used by one thread, one call at a time.
class Encoder {
  public:
    virtual ~Encoder() = default;
    // Releases the encoder; it is not used afterwards.
    virtual void close() = 0;
    // One access unit in Annex B form (start codes included) for a frame of
    // the encoder's size; empty when there is nothing to emit for it.
    virtual Result<std::vector<uint8_t>> encode(const capture::Frame& frame, KeyFrame key) = 0;
};

using EncoderPtr = std::unique_ptr<Encoder>;

inline constexpr const char* kNoEncoderText =
    "hardware H.264 encoder not implemented on this platform";

// An encoder for frames of w x h pixels; on this platform always the error
// kNoEncoderText.
Result<EncoderPtr> New(int64_t w, int64_t h);

// Whether New() can make an encoder (the one made is closed at once): the
// probe of start-up.
bool available();

class EncoderFactory {
  public:
    virtual ~EncoderFactory() = default;
    virtual Result<EncoderPtr> create(int64_t w, int64_t h) = 0;
};

// The factory over New().
class PlatformEncoders final : public EncoderFactory {
  public:
    Result<EncoderPtr> create(int64_t w, int64_t h) override { return New(w, h); }
};

}  // namespace qr::vencode
