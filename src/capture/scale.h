// Fitting frames to the size a stream wants.
//
// The scaler is bilinear from the 2x2 nearest source pixels with pixel-centre
// alignment: destination pixel d maps to source position
// (d + 0.5) * (src / dst) - 0.5 on each axis, for shrinking and enlarging
// alike; positions before the first or after the last row or column are held
// there; no wider filter is applied when shrinking. The result equals, within
// one level, widening each channel by 257, blending, truncating and shifting
// right by 8; a constant frame stays constant (white stays 255).
#pragma once

#include <cstdint>
#include <vector>

#include "capture/frame.h"
#include "capture/pixel_view.h"
#include "capture/scale_rows.h"

namespace qr::capture {

enum class Even { No, Yes };

// The width cap of every stream unless start-up is told another: wider
// frames are scaled down to it.
inline constexpr int64_t kDefaultMaxWidth = 1600;

// The frame fitted to the width cap: wider than maxWidth (when above 0) is
// scaled to maxWidth wide, the height in proportion (fraction dropped); with
// Even::Yes both sizes are lowered to even numbers; each at least 2. The
// source itself when the size does not change.
FramePtr downscale(const FramePtr& src, int64_t maxWidth, Even even);

// The frame stretched to exactly w x h; the source itself when it is that
// size already.
FramePtr scaleTo(const FramePtr& src, int64_t w, int64_t h);

// Scales the whole of src into the whole of dst (whose size is set). Each
// channel is filtered on its own, so the bytes keep src's channel order.
void scaleInto(const Frame& src, Frame& dst);
void scaleInto(const PixelView& src, Frame& dst);

// The scaler a few rows at a time, for whoever takes the picture row by row
// (an encoder): the scaled picture never needs to exist whole, and the rows
// are still in the cache when they are used. Pixels as scaleInto() gives.
class RowScaler {
  public:
    // src to w x h; src must stay valid while rows() is called.
    RowScaler(const PixelView& src, int64_t w, int64_t h);

    // Destination rows [y, y + n) into `out`, rows outStride bytes apart,
    // 4 * w bytes each in src's channel order. Rows go in order from the
    // top, each once (a row asked for again costs a filter pass more).
    void rows(int64_t y, int64_t n, uint8_t* out, int64_t outStride);

    int64_t width() const { return w_; }
    int64_t height() const { return h_; }

  private:
    const int16_t* fetch(int64_t sy, int64_t keep);

    PixelView src_;
    int64_t w_, h_;
    detail::ColumnTaps cols_;
    std::vector<detail::RowTap> rowTaps_;
    std::vector<int16_t> buf_[2];
    int64_t tag_[2] = {-1, -1};
    void (*hRow_)(const uint8_t*, int64_t, const detail::ColumnTaps&, int16_t*) = nullptr;
    void (*vRow_)(const int16_t*, const int16_t*, const detail::RowTap&, int64_t,
                  uint8_t*) = nullptr;
};

// The target size downscale() picks, without scaling.
struct Size {
    int64_t w = 0, h = 0;
    friend bool operator==(const Size&, const Size&) = default;
};
Size downscaleSize(int64_t w, int64_t h, int64_t maxWidth, Even even);

}  // namespace qr::capture
