// One screenshot of the whole desktop through the desktop portal
// (org.freedesktop.portal.Screenshot on the session bus, non-interactive).
//
// Blocks the calling thread until the portal answers or the timeout passes;
// may be called from several threads at once (each call has its own bus
// connection and main context). The PNG file the portal writes is read and
// deleted.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "capture/frame.h"

namespace qr::capture {

struct PortalOptions {
    std::string busAddress;  // empty: the session bus ($DBUS_SESSION_BUS_ADDRESS)
    std::chrono::milliseconds timeout{10'000};
};

// The desktop as an opaque RGBA frame at origin (0, 0).
Result<FramePtr> portalScreenshot(const PortalOptions& options);

// Reads a PNG file into an opaque RGBA frame.
Result<FramePtr> readPng(const std::string& path);

}  // namespace qr::capture
