// The injector for the desktop this process runs in.
#pragma once

#include <memory>
#include <string>

#include "capture/grabber.h"
#include "input/injector.h"

namespace qr::input {

// The XTest injector when the session is X11 (neither WAYLAND_DISPLAY set nor
// XDG_SESSION_TYPE=wayland, the rule of the screen grabber) and the X server
// (empty name: $DISPLAY) can be reached now and has XTest; the stub
// otherwise. The agent chooses once at start-up.
InjectorPtr chooseInjector(const std::string& displayName = "");

// The same, but under Wayland the injector on the remote-desktop session of
// `grabber` when it is a grabber on a screen cast (capture::CastGrabber:
// mutter's own, or the portals') whose session takes input; the stub
// otherwise.
InjectorPtr chooseInjector(const std::shared_ptr<capture::Grabber>& grabber,
                           const std::string& displayName = "");

}  // namespace qr::input
