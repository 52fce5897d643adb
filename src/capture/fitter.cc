#include "capture/fitter.h"

namespace qr::capture {

PixelView Fitter::fit(const PixelView& src, int64_t maxWidth, Even even) {
    const Size s = downscaleSize(src.width, src.height, maxWidth, even);
    if (s.w == src.width && s.h == src.height) return src;
    kept_.bounds = Rect{0, 0, s.w, s.h};
    kept_.stride = s.w * 4;
    kept_.pix.resize(static_cast<size_t>(s.w * s.h * 4));
    scaleInto(src, kept_);
    PixelView out = viewOf(kept_);
    out.order = src.order;
    return out;
}

}  // namespace qr::capture
