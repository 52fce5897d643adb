// Raw frames into a byte stream, as ffmpeg's rawvideo input takes them,
// nothing between rows or frames: RGBA (W x H pixels, rows top to bottom,
// 4 * W bytes each) or yuv420p (the Y, U and V planes one after another,
// each packed).
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "capture/frame.h"
#include "video/i420.h"

namespace qr::video {

// Where the bytes go: each call writes all of its bytes or fails.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual Error write(std::span<const uint8_t> bytes) = 0;
};

// A frame whose rows are packed (stride 4 * width) goes in one write of
// all its pixel bytes; otherwise each row goes in a write of its own, top to
// bottom, stopping at the first that fails. Returns that failure.
Error writeFrame(ByteSink& out, const capture::Frame& frame);

// The three planes, each in one write, stopping at the first that fails.
Error writeFrame(ByteSink& out, const I420& picture);

}  // namespace qr::video
