#include "capture/desktop_grabber.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "capture/mutter_grabber.h"
#include "capture/wayland_grabber.h"
#include "capture/x11_grabber.h"

namespace qr::capture {

SessionKind sessionKind() {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if ((wl && *wl) || (type && std::strcmp(type, "wayland") == 0)) return SessionKind::Wayland;
    return SessionKind::X11;
}

std::unique_ptr<Grabber> makeDesktopGrabber(AgentMode mode) {
    if (sessionKind() == SessionKind::X11) return std::make_unique<X11Grabber>();
    if (mode == AgentMode::OneOff) {
        log::line("wayland: screen through the screenshot portal, no input");
        return std::make_unique<WaylandGrabber>();
    }
    if (!mutterRemoteDesktopAvailable(MutterOptions{})) {
        log::line(
            "wayland: mutter's remote desktop is not on the session bus: screen through the "
            "screenshot portal, no input");
        return std::make_unique<WaylandGrabber>();
    }
    // Tried once now, so that a desktop where it cannot stream (no PipeWire)
    // keeps the portal's screenshots.
    auto mutter = std::make_unique<MutterGrabber>();
    if (!mutter->session()) {
        log::line(
            "wayland: mutter's screen cast did not start: screen through the screenshot "
            "portal, no input");
        return std::make_unique<WaylandGrabber>();
    }
    log::line(
        "wayland: hosting mode: screen and input through mutter's own remote desktop (no "
        "dialog)");
    return mutter;
}

}  // namespace qr::capture
