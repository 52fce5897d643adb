// RGBA or BGRA pixels to planar YUV 4:2:0 (BT.601, limited range), the
// input of the in-process encoders.
//
// Chroma is the average of each 2x2 block; an odd last row or column
// averages what it has. Pure computation, any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "capture/frame.h"
#include "capture/pixel_view.h"

namespace qr::video {

enum class PixelOrder { RGBA, BGRA };

struct I420 {
    int64_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // packed: strides width and (width + 1) / 2

    int64_t chromaWidth() const { return (width + 1) / 2; }
    int64_t chromaHeight() const { return (height + 1) / 2; }
};

// A read-only look at a 4:2:0 picture someone else owns: its three planes
// and their strides (bytes from one row to the next); the chroma planes are
// (width + 1) / 2 x (height + 1) / 2.
struct I420View {
    const uint8_t *y = nullptr, *u = nullptr, *v = nullptr;
    int64_t yStride = 0, uStride = 0, vStride = 0;
    int64_t width = 0, height = 0;
};

inline I420View viewOf(const I420& picture) {
    return {picture.y.data(),      picture.u.data(),      picture.v.data(), picture.width,
            picture.chromaWidth(), picture.chromaWidth(), picture.width,    picture.height};
}

// Fills `out` (its buffers are reused when already of the size).
void toI420(const capture::Frame& frame, PixelOrder order, I420& out);

// The same through libyuv's SIMD conversion (not its scaler), several times
// faster and within one level of toI420() on every sample: the input of
// the H.264 encoder, whose frames are the largest.
void toI420Fast(const capture::Frame& frame, PixelOrder order, I420& out);
// The same from a view in either of its channel orders (X is ignored).
void toI420Fast(const capture::PixelView& pixels, I420& out);
// The pixels scaled to w x h by our scaler (capture/scale.h) and converted
// a band of rows at a time, while the band is in the cache: toI420Fast() of
// the scaled frame, without the scaled frame.
void toI420Fast(const capture::PixelView& pixels, int64_t w, int64_t h, I420& out);

}  // namespace qr::video
