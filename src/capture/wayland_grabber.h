// The desktop's screen grabber in a Wayland session: the display list and
// rectangles come from the compositor's outputs (xdg-output logical
// positions), and each grab takes a screenshot of the whole desktop through
// the desktop portal and crops the display's rectangle from it.
//
// Slow by nature: every grab is a portal round trip, a PNG written, read
// back and deleted (tens to hundreds of milliseconds a frame).
//
// Where the compositor cannot be reached or asked for its outputs there are
// no displays: numDisplays() is 0 and grab() fails with kNoDisplaysText.
// Safe to call from several threads at once.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "capture/grabber.h"
#include "capture/portal_screenshot.h"

namespace qr::capture {

class WaylandGrabber final : public Grabber {
  public:
    struct Options {
        std::string waylandDisplay;  // empty: $WAYLAND_DISPLAY
        PortalOptions portal;
    };

    WaylandGrabber() = default;
    explicit WaylandGrabber(Options options) : options_(std::move(options)) {}

    Rect bounds(int64_t display) override;
    Result<FramePtr> grab(int64_t display) override;
    int64_t numDisplays() override;

  private:
    Options options_;
};

// Crops `r` (desktop coordinates) out of a screenshot of the desktop whose
// outputs are `outputs`; the screenshot may be in device pixels (scaled).
Result<FramePtr> cropDesktop(const Frame& shot, const std::vector<Rect>& outputs, const Rect& r);

}  // namespace qr::capture
