// Fitting grabbed pictures to a stream's size, frame after frame, into one
// buffer kept between frames.
#pragma once

#include <cstdint>

#include "capture/frame.h"
#include "capture/pixel_view.h"
#include "capture/scale.h"

namespace qr::capture {

class Fitter {
  public:
    // The picture fitted as downscale() fits a frame: `src` itself when its
    // size stays, else the kept frame with `src` scaled into it, in src's
    // channel order. Valid until the next call (and, when it is `src`, as
    // long as src). May throw std::bad_alloc when the kept frame grows.
    PixelView fit(const PixelView& src, int64_t maxWidth, Even even);

  private:
    Frame kept_;
};

}  // namespace qr::capture
