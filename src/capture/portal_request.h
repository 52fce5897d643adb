// One request to the desktop portal (org.freedesktop.portal.Desktop): the
// method call that hands back a request object, then the wait for that
// object's Response signal, which the portal sends when the work is done,
// or the user answered its dialog.
//
// Blocks the calling thread; signals are taken on a private main context,
// so any thread may call it, each on a connection of its own or not.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "capture/gio_handles.h"

namespace qr::capture {

inline constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
inline constexpr const char* kPortalObjectPath = "/org/freedesktop/portal/desktop";

struct PortalAnswer {
    uint32_t code = 2;        // 0 done, 1 cancelled by the user, 2 ended otherwise
    gio::VariantPtr results;  // a{sv}
};

// `args` builds the call's arguments around the handle token it is given
// (to be put into the call's options as "handle_token"). Errors: the call
// failed (the D-Bus error's message), or no answer within `answerTimeout`
// ("no answer within N ms"; the request is closed then).
Result<PortalAnswer> portalRequest(GDBusConnection* conn, const char* iface, const char* method,
                                   const std::function<GVariant*(const char* token)>& args,
                                   std::chrono::milliseconds callTimeout,
                                   std::chrono::milliseconds answerTimeout);

}  // namespace qr::capture
