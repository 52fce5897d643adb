#include "capture/wayland_grabber.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "capture/wayland_outputs.h"

namespace qr::capture {
namespace {

int64_t normalise(int64_t display, size_t count) {
    return display < 0 || display >= static_cast<int64_t>(count) ? 0 : display;
}

Rect unionOf(const std::vector<Rect>& rs) {
    Rect u = rs.front();
    for (const Rect& r : rs) {
        u.x0 = std::min(u.x0, r.x0);
        u.y0 = std::min(u.y0, r.y0);
        u.x1 = std::max(u.x1, r.x1);
        u.y1 = std::max(u.y1, r.y1);
    }
    return u;
}

}  // namespace

Result<FramePtr> cropDesktop(const Frame& shot, const std::vector<Rect>& outputs, const Rect& r) {
    Rect desk = unionOf(outputs);
    if (desk.empty() || shot.width() <= 0 || shot.height() <= 0) return Error("empty desktop");
    // The portal's image covers the outputs' bounding box, in device pixels
    // where outputs are scaled.
    double sx = double(shot.width()) / double(desk.width()),
           sy = double(shot.height()) / double(desk.height());
    auto px = [](double v, int64_t max) { return std::clamp<int64_t>(std::llround(v), 0, max); };
    int64_t x0 = px(double(r.x0 - desk.x0) * sx, shot.width()),
            x1 = px(double(r.x1 - desk.x0) * sx, shot.width());
    int64_t y0 = px(double(r.y0 - desk.y0) * sy, shot.height()),
            y1 = px(double(r.y1 - desk.y0) * sy, shot.height());
    if (x1 <= x0 || y1 <= y0) return Error("display outside the screenshot");
    auto out = makeFrameForWriting(x1 - x0, y1 - y0);
    for (int64_t y = y0; y < y1; ++y)
        std::memcpy(out->row(y - y0), shot.row(y) + x0 * 4, size_t(out->stride));
    return FramePtr(std::move(out));
}

int64_t WaylandGrabber::numDisplays() {
    auto outputs = waylandOutputs(options_.waylandDisplay);
    // A compositor that cannot be reached or asked shows no display.
    return outputs ? static_cast<int64_t>(outputs->size()) : 0;
}

Rect WaylandGrabber::bounds(int64_t display) {
    auto outputs = waylandOutputs(options_.waylandDisplay);
    if (!outputs || outputs->empty()) return Rect{};
    const Rect& origin = (*outputs)[0];
    const Rect& r = (*outputs)[size_t(normalise(display, outputs->size()))];
    return Rect{r.x0 - origin.x0, r.y0 - origin.y0, r.x1 - origin.x0, r.y1 - origin.y0};
}

Result<FramePtr> WaylandGrabber::grab(int64_t display) {
    auto outputs = waylandOutputs(options_.waylandDisplay);
    if (!outputs || outputs->empty()) return Error(kNoDisplaysText);
    int64_t i = normalise(display, outputs->size());
    auto shot = portalScreenshot(options_.portal);
    if (!shot) return Error::wrap(fmt::format("capture display {}", i), shot.error());
    auto crop = cropDesktop(**shot, *outputs, (*outputs)[size_t(i)]);
    if (!crop) return Error::wrap(fmt::format("capture display {}", i), crop.error());
    return crop;
}

}  // namespace qr::capture
