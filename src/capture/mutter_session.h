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
// Monitors are listed primary first, then in mutter's order. Every member
// may be called from any thread; the input calls block until mutter
// answered (a local round trip).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/frame.h"

namespace qr::capture {

class PipeWireStream;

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

class MutterSession {
  public:
    struct Monitor {
        std::string connector;
        Rect rect;  // in the desktop's logical coordinates
        std::string streamPath;
        uint32_t node = 0;
    };

    // Opens the session, records every monitor and starts; returns once
    // every stream delivered its first frame (or the timeout passed).
    static Result<std::shared_ptr<MutterSession>> start(const MutterOptions& options);

    // Stops the session and closes its streams and connection.
    ~MutterSession();
    MutterSession(const MutterSession&) = delete;
    MutterSession& operator=(const MutterSession&) = delete;

    const std::vector<Monitor>& monitors() const { return monitors_; }
    // The newest frame of monitor `i` (null before the first).
    FramePtr latest(size_t i) const;
    uint64_t frames(size_t i) const;
    // Whether a stream has ended (mutter or PipeWire went away, or mutter
    // closed the session), and why.
    bool ended() const;
    std::string endReason() const;

    // Input, in the terms of mutter's interface. Errors carry mutter's
    // message.
    // (x, y) in the monitor's own logical pixels.
    Error pointerMotionAbsolute(size_t monitor, double x, double y);
    Error pointerButton(int evdevButton, bool pressed);
    // axis 0 vertical, 1 horizontal; steps positive down/right.
    Error pointerAxisDiscrete(uint32_t axis, int steps);
    Error keyboardKeycode(uint32_t evdevCode, bool pressed);
    Error keyboardKeysym(uint32_t keysym, bool pressed);

    struct Bus;

  private:
    MutterSession() = default;

    std::unique_ptr<Bus> bus_;
    std::vector<Monitor> monitors_;
    std::vector<std::unique_ptr<PipeWireStream>> streams_;
};

}  // namespace qr::capture
