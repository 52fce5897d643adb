// A screen cast through the desktop portals: org.freedesktop.portal.ScreenCast
// for one PipeWire stream per monitor, and, where the portal offers it,
// org.freedesktop.portal.RemoteDesktop on the same session for pointer and
// keyboard, so the user answers one dialog for both.
//
// The portal shows its dialog at Start; start() blocks until the user
// answered (up to the options' answerTimeout). With a token file the
// permission is kept (persist_mode 2, where the portal's version allows it:
// ScreenCast 4 for a screen cast alone, RemoteDesktop 2 with input): the
// token the portal returns is stored there and offered at the next start,
// which then needs no dialog. Without one nothing is kept.
//
// The session is closed with its connection, a private one: the portal ends
// what belongs to a connection that goes, so a process that dies leaves
// nothing behind. See CastSession for the rest.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "capture/cast_session.h"

namespace qr::capture {

struct PortalCastOptions {
    std::string busAddress;  // empty: the session bus
    // Where the restore token is kept; empty: the permission is not kept.
    std::string tokenFile;
    // For each call, and from Start to the first frame of every monitor.
    std::chrono::milliseconds timeout{10'000};
    // For the user's answer to the dialog.
    std::chrono::milliseconds answerTimeout{300'000};
};

// The versions of the portal's interfaces on the bus (0: absent).
struct PortalVersions {
    uint32_t screenCast = 0;
    uint32_t remoteDesktop = 0;
};
PortalVersions portalVersions(const PortalCastOptions& options);

class PortalSession final : public CastSession {
  public:
    // Errors: no portal, a portal call failed, the user refused the dialog
    // (kPortalRefusedText), the request ended otherwise, no answer in time,
    // PipeWire could not be reached or delivered no frame.
    static Result<std::shared_ptr<PortalSession>> start(const PortalCastOptions& options);

    // Closes the portal session, the streams and the connection.
    ~PortalSession() override;

    bool takesInput() const override { return input_; }
    Error pointerMotionAbsolute(size_t monitor, double x, double y) override;
    Error pointerButton(int evdevButton, bool pressed) override;
    Error pointerAxisDiscrete(uint32_t axis, int steps) override;
    Error keyboardKeycode(uint32_t evdevCode, bool pressed) override;
    Error keyboardKeysym(uint32_t keysym, bool pressed) override;

    // Whether the permission is kept for the next start (a token stored).
    bool permissionKept() const { return kept_; }

    struct Bus;

  private:
    PortalSession() = default;

    std::unique_ptr<Bus> bus_;
    bool input_ = false;
    bool kept_ = false;
};

// The text of start()'s error when the user refused the dialog.
inline constexpr const char* kPortalRefusedText = "the user refused the portal's dialog";

}  // namespace qr::capture
