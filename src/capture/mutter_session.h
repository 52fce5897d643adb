// A remote-desktop session on mutter's own D-Bus interfaces
// (org.gnome.Mutter.RemoteDesktop, with an org.gnome.Mutter.ScreenCast
// session tied to it): a PipeWire stream of every monitor, and the input
// calls of the same session. mutter asks nobody: these interfaces are for
// the desktop's own remote access, so only a process on the session bus of
// the user's desktop can open one.
//
// D-Bus goes through GDBus on a private connection of the session, which
// mutter watches: the session ends when the connection closes, so a process
// that dies leaves none behind.
//
// Monitors are listed primary first, then in mutter's order (see
// CastSession for the rest).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/cast_session.h"

namespace qr::capture {

struct MutterOptions {
    std::string busAddress;      // empty: the session bus
    std::string pipewireSocket;  // empty: defaultPipeWireSocket()
    // For the session's start, up to the first frame of every monitor.
    std::chrono::milliseconds timeout{10'000};
    // MutterGrabber: a session nobody asked for a frame, a rectangle or
    // itself for this long is closed (0: kept until close()).
    std::chrono::milliseconds idleClose{30'000};
};

// Whether mutter's remote-desktop and screen-cast interfaces are on the bus.
bool mutterRemoteDesktopAvailable(const MutterOptions& options);

class MutterSession final : public CastSession {
  public:
    // Opens the session, records every monitor and starts; returns once
    // every stream delivered its first frame (or the timeout passed).
    static Result<std::shared_ptr<MutterSession>> start(const MutterOptions& options);

    // Stops the session and closes its streams and connection.
    ~MutterSession() override;

    bool takesInput() const override { return true; }
    Error pointerMotionAbsolute(size_t monitor, double x, double y) override;
    Error pointerButton(int evdevButton, bool pressed) override;
    Error pointerAxisDiscrete(uint32_t axis, int steps) override;
    Error keyboardKeycode(uint32_t evdevCode, bool pressed) override;
    Error keyboardKeysym(uint32_t keysym, bool pressed) override;

    struct Bus;

  private:
    MutterSession() = default;

    std::unique_ptr<Bus> bus_;
};

}  // namespace qr::capture
