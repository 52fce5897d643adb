// The grabber for the desktop this process runs in: the Wayland one when the
// session is Wayland (WAYLAND_DISPLAY set or XDG_SESSION_TYPE=wayland), the
// X11 one (X11Grabber) otherwise. The agent keeps one for its whole life.
#pragma once

#include <memory>

#include "capture/grabber.h"

namespace qr::capture {

enum class SessionKind { X11, Wayland };

// From the environment as described above.
SessionKind sessionKind();

std::unique_ptr<Grabber> makeDesktopGrabber();

}  // namespace qr::capture
