// The grabber for the desktop this process runs in: the X11 one
// (X11Grabber) unless the session is Wayland (WAYLAND_DISPLAY set or
// XDG_SESSION_TYPE=wayland). Under Wayland:
// - in hosting mode, the grabber on mutter's own screen cast
//   (MutterGrabber) when mutter offers it on the session bus: nobody is
//   there to answer a portal's dialog, and mutter asks none;
// - otherwise, and in one-off mode, the screen cast of the desktop portals
//   (PortalGrabber), with their remote desktop for input where offered. Its
//   dialog is shown now, at start-up, while the user is there; in hosting
//   mode the permission is kept in `tokenFile` (see PortalSession);
// - when the portal is missing, refused or cannot stream, the screenshot
//   portal's grabber (WaylandGrabber), without input.
// The choice and its reason are logged. The agent keeps one for its whole
// life.
#pragma once

#include <memory>
#include <string>

#include "capture/grabber.h"

namespace qr::capture {

enum class SessionKind { X11, Wayland };

// How the agent runs: attended for one session, or hosting the machine.
enum class AgentMode { OneOff, Hosting };

// From the environment as described above.
SessionKind sessionKind();

// The restore token's file in the state directory `stateDir`.
std::string portalTokenFile(const std::string& stateDir);

std::unique_ptr<Grabber> makeDesktopGrabber(AgentMode mode = AgentMode::OneOff,
                                            const std::string& tokenFile = "");

}  // namespace qr::capture
