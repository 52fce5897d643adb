#include "capture/desktop_grabber.h"

#include <cstdlib>
#include <cstring>

#include "capture/wayland_grabber.h"
#include "capture/x11_grabber.h"

namespace qr::capture {

SessionKind sessionKind() {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if ((wl && *wl) || (type && std::strcmp(type, "wayland") == 0)) return SessionKind::Wayland;
    return SessionKind::X11;
}

std::unique_ptr<Grabber> makeDesktopGrabber() {
    if (sessionKind() == SessionKind::Wayland) return std::make_unique<WaylandGrabber>();
    return std::make_unique<X11Grabber>();
}

}  // namespace qr::capture
