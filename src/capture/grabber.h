// The screen grabber the capture loops and the input channel work with.
//
// Display indices are 0-based in the desktop's order (display 0 is the
// first one it lists, the primary on X11). An index below 0 or not below the
// current count stands for display 0 in bounds() and grab().
//
// Implementations may be called from several threads at once.
#pragma once

#include <cstdint>
#include <functional>

#include "base/error.h"
#include "capture/frame.h"
#include "capture/pixel_view.h"

namespace qr::capture {

class Grabber {
  public:
    virtual ~Grabber() = default;

    // The display's rectangle relative to display 0's top-left corner, so
    // display 0 starts at (0, 0) and others may have negative coordinates.
    // The empty rectangle when the desktop cannot report it. Never fails.
    virtual Rect bounds(int64_t display) = 0;

    // One opaque RGBA frame of the display, origin (0, 0), packed rows.
    // Errors: "no active displays detected (screen-recording permission may
    // be missing)" and "capture display %d: <cause>".
    virtual Result<FramePtr> grab(int64_t display) = 0;

    // The number of active displays; 0 when the desktop cannot be reached.
    virtual int64_t numDisplays() = 0;

    // The same grab, handed to `use` on the caller's thread as a view that
    // is valid only until `use` returns: a grabber that can lends its own
    // buffer (the X server's shared-memory segment, in the screen's channel
    // order) rather than copying and converting it. Not called on failure;
    // the errors are grab()'s. Exceptions from `use` pass through. This one
    // views the frame grab() gives.
    using PixelUse = std::function<void(const PixelView&)>;
    virtual Error grabView(int64_t display, const PixelUse& use);
};

// The text of grab()'s error when there is no display.
inline constexpr const char* kNoDisplaysText =
    "no active displays detected (screen-recording permission may be missing)";

}  // namespace qr::capture
