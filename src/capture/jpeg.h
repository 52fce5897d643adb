// Baseline JPEG encoding of RGBA or BGRX pixels with libjpeg-turbo, which
// reads either order itself (the same JPEG for the same colours).
//
// Colour, 4:2:0, the standard quantisation tables scaled by the quality in
// the IJG manner, standard Huffman tables, no application segments (no JFIF
// header, no Adobe marker). One encoder is meant for one thread; it keeps its
// compressor between frames.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "capture/frame.h"
#include "capture/pixel_view.h"

namespace qr::capture {

// The quality as the encoder uses it: below 1 is 1, above 100 is 100.
int clampQuality(int64_t quality);

class JpegEncoder {
  public:
    JpegEncoder();
    ~JpegEncoder();
    JpegEncoder(const JpegEncoder&) = delete;
    JpegEncoder& operator=(const JpegEncoder&) = delete;

    // Empties `out` (its capacity is kept) and encodes the frame into it,
    // from start-of-image to end-of-image. Fails, printing nothing, when the
    // library refuses the frame (e.g. 65,500 pixels or more on a side).
    Error encode(const Frame& frame, int64_t quality, std::vector<uint8_t>& out);
    Error encode(const PixelView& pixels, int64_t quality, std::vector<uint8_t>& out);
    // The pixels scaled to w x h (as scaleInto() scales) while they are
    // encoded, a band of rows at a time: the same bytes as encoding the
    // scaled frame, without the scaled frame.
    Error encode(const PixelView& pixels, int64_t w, int64_t h, int64_t quality,
                 std::vector<uint8_t>& out);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qr::capture
