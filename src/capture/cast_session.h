// A running screen cast of a desktop with the input calls of the same
// session: one PipeWire stream per monitor, each keeping its newest frame.
// Two kinds exist: mutter's own remote desktop (MutterSession, no dialog)
// and the desktop portals' (PortalSession, the user approves it).
//
// Monitors are listed in the order the session gives them (the primary
// first where it says which is). Every member may be called from any
// thread; the input calls block until the compositor took the event (a
// local round trip).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "capture/frame.h"

namespace qr::capture {

class PipeWireStream;

class CastSession {
  public:
    struct Monitor {
        std::string connector;   // "" where the session does not name it
        Rect rect;               // in the desktop's logical coordinates
        std::string streamPath;  // the session's object of the stream, if any
        uint32_t node = 0;       // the PipeWire node
    };

    // Closes the streams; the session itself is closed by the kind's own
    // destructor.
    virtual ~CastSession();
    CastSession(const CastSession&) = delete;
    CastSession& operator=(const CastSession&) = delete;

    const std::vector<Monitor>& monitors() const { return monitors_; }
    // The newest frame of monitor `i` (null before the first).
    FramePtr latest(size_t i) const;
    uint64_t frames(size_t i) const;
    // Whether a stream has ended (the compositor or PipeWire went away, or
    // the session was closed under us), and why.
    bool ended() const;
    std::string endReason() const;

    // Whether the session takes input (the calls below fail otherwise).
    virtual bool takesInput() const = 0;
    // Input, in the terms of the remote-desktop interfaces. Errors carry the
    // compositor's or portal's message.
    // (x, y) in the monitor's own logical pixels.
    virtual Error pointerMotionAbsolute(size_t monitor, double x, double y) = 0;
    virtual Error pointerButton(int evdevButton, bool pressed) = 0;
    // axis 0 vertical, 1 horizontal; steps positive down/right.
    virtual Error pointerAxisDiscrete(uint32_t axis, int steps) = 0;
    virtual Error keyboardKeycode(uint32_t evdevCode, bool pressed) = 0;
    virtual Error keyboardKeysym(uint32_t keysym, bool pressed) = 0;

  protected:
    CastSession();

    // Opens a stream of every monitor's node, each on a connection from
    // `connect`, and waits until each delivered its first frame or
    // `deadline` passed; `what` names the session in errors.
    Error openStreams(const std::function<Result<UniqueFd>()>& connect,
                      std::chrono::steady_clock::time_point deadline, const std::string& what);
    // The compositor adds the session's keyboard to the seat at its first
    // event, and a client learns of it only then: a key typed at once would
    // be lost. A tap of Shift makes it now, before a viewer types.
    void primeKeyboard();
    // Our streams go first, so that the compositor's stop finds no consumer
    // to wait on.
    void closeStreams();

    std::vector<Monitor> monitors_;

  private:
    std::vector<std::unique_ptr<PipeWireStream>> streams_;
};

}  // namespace qr::capture
