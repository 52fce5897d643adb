#include "capture/desktop_grabber.h"

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/text.h"
#include "capture/mutter_grabber.h"
#include "capture/portal_grabber.h"
#include "capture/wayland_grabber.h"
#include "capture/x11_grabber.h"

namespace qr::capture {

namespace {

// The portals' screen cast, or the screenshot portal saying why not.
std::unique_ptr<Grabber> portalOrScreenshots(AgentMode mode, const std::string& tokenFile) {
    PortalCastOptions options;
    if (mode == AgentMode::Hosting) options.tokenFile = tokenFile;
    auto portal = std::make_unique<PortalGrabber>(options);
    // Started now: the dialog comes while the user is there, and a refusal
    // keeps the screenshots.
    auto s = portal->session();
    if (!s) {
        log::printf(
            "wayland: the screen-cast portal did not start ({}): screen through the screenshot "
            "portal, no input",
            text::logSafe(portal->lastError()));
        return std::make_unique<WaylandGrabber>();
    }
    if (s->takesInput())
        log::line("wayland: screen and input through the screen-cast and remote-desktop portals");
    else
        log::line(
            "wayland: screen through the screen-cast portal, no input (no remote-desktop portal)");
    return portal;
}

}  // namespace

SessionKind sessionKind() {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if ((wl && *wl) || (type && std::strcmp(type, "wayland") == 0)) return SessionKind::Wayland;
    return SessionKind::X11;
}

std::string portalTokenFile(const std::string& stateDir) {
    return stateDir + "/screencast-restore-token";
}

std::unique_ptr<Grabber> makeDesktopGrabber(AgentMode mode, const std::string& tokenFile) {
    if (sessionKind() == SessionKind::X11) return std::make_unique<X11Grabber>();
    if (mode == AgentMode::OneOff) return portalOrScreenshots(mode, tokenFile);
    if (!mutterRemoteDesktopAvailable(MutterOptions{})) {
        log::line("wayland: mutter's remote desktop is not on the session bus: trying the portals");
        return portalOrScreenshots(mode, tokenFile);
    }
    // Tried once now, so that a desktop where it cannot stream (no PipeWire)
    // goes on to the portals.
    auto mutter = std::make_unique<MutterGrabber>();
    if (!mutter->session()) {
        log::line("wayland: mutter's screen cast did not start: trying the portals");
        return portalOrScreenshots(mode, tokenFile);
    }
    log::line(
        "wayland: hosting mode: screen and input through mutter's own remote desktop (no "
        "dialog)");
    return mutter;
}

}  // namespace qr::capture
