// A read-only look at pixels someone else owns: a frame, or a grab still in
// the screen's shared-memory segment. Valid only as long as its owner says.
#pragma once

#include <cstdint>

#include "capture/frame.h"

namespace qr::capture {

// The order of the four bytes of a pixel in memory. X is padding whose
// value means nothing (the X server's 0, or 255).
enum class Channels { RGBA, BGRX };

struct PixelView {
    const uint8_t* data = nullptr;
    int64_t width = 0, height = 0;
    int64_t stride = 0;  // bytes from one row to the next
    Channels order = Channels::RGBA;

    const uint8_t* row(int64_t y) const { return data + y * stride; }
    bool empty() const { return width <= 0 || height <= 0; }
};

// The frame's pixels (RGBA).
inline PixelView viewOf(const Frame& frame) {
    return {frame.pix.data(), frame.width(), frame.height(), frame.stride, Channels::RGBA};
}

}  // namespace qr::capture
