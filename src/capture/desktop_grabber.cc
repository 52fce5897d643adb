#include "capture/desktop_grabber.h"

#include <cstdlib>
#include <cstring>

#include "capture/screenshot.h"
#include "capture/wayland_screenshot.h"

namespace qr::capture {

SessionKind sessionKind() {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if ((wl && *wl) || (type && std::strcmp(type, "wayland") == 0)) return SessionKind::Wayland;
    return SessionKind::X11;
}

std::unique_ptr<Grabber> makeDesktopGrabber() {
    if (sessionKind() == SessionKind::Wayland) return std::make_unique<WaylandScreenshot>();
    return std::make_unique<Screenshot>();
}

}  // namespace qr::capture
