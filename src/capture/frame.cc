#include "capture/frame.h"

#include <algorithm>

namespace qr::capture {

std::shared_ptr<Frame> makeFrameForWriting(int64_t w, int64_t h) {
    auto f = std::make_shared<Frame>();
    if (w < 0) w = 0;
    if (h < 0) h = 0;
    f->bounds = Rect{0, 0, w, h};
    f->stride = w * 4;
    f->pix.resize(static_cast<size_t>(w * h * 4));
    return f;
}

std::shared_ptr<Frame> makeFrame(int64_t w, int64_t h) {
    auto f = makeFrameForWriting(w, h);
    std::fill(f->pix.begin(), f->pix.end(), uint8_t(0));
    return f;
}

}  // namespace qr::capture
