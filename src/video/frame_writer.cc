#include "video/frame_writer.h"

namespace qr::video {

Error writeFrame(ByteSink& out, const capture::Frame& frame) {
    const int64_t w = frame.width(), h = frame.height();
    if (w <= 0 || h <= 0) return {};
    const size_t rowBytes = static_cast<size_t>(w) * 4;
    if (frame.stride == w * 4)
        return out.write(std::span(frame.pix.data(), rowBytes * static_cast<size_t>(h)));
    for (int64_t y = 0; y < h; ++y)
        if (Error err = out.write(std::span(frame.row(y), rowBytes))) return err;
    return {};
}

Error writeFrame(ByteSink& out, const I420& picture) {
    for (const std::vector<uint8_t>* plane : {&picture.y, &picture.u, &picture.v})
        if (Error err = out.write(std::span(plane->data(), plane->size()))) return err;
    return {};
}

}  // namespace qr::video
