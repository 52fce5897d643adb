// The grabber for the desktop this process runs in: the X11 one
// (X11Grabber) unless the session is Wayland (WAYLAND_DISPLAY set or
// XDG_SESSION_TYPE=wayland). Under Wayland, in hosting mode, the grabber on
// mutter's own screen cast (MutterGrabber) when mutter offers it on the
// session bus: nobody is there to answer a portal's dialog, and mutter asks
// none; otherwise, and in one-off mode, the screenshot portal's
// (WaylandGrabber). The choice is logged. The agent keeps one for its whole
// life.
#pragma once

#include <memory>

#include "capture/grabber.h"

namespace qr::capture {

enum class SessionKind { X11, Wayland };

// How the agent runs: attended for one session, or hosting the machine.
enum class AgentMode { OneOff, Hosting };

// From the environment as described above.
SessionKind sessionKind();

std::unique_ptr<Grabber> makeDesktopGrabber(AgentMode mode = AgentMode::OneOff);

}  // namespace qr::capture
