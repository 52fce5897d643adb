// The screen grabber on the desktop portals' screen cast (PortalSession):
// the user approves it in the portal's dialog at the first start (and at
// every start where the permission is not kept); the rest as in
// CastGrabber. A running session is kept until close() (or until it
// ends): starting another would ask the user again.
#pragma once

#include "capture/cast_grabber.h"
#include "capture/portal_session.h"

namespace qr::capture {

class PortalGrabber final : public CastGrabber {
  public:
    explicit PortalGrabber(const PortalCastOptions& options = {})
        : CastGrabber(
              "screen-cast portal",
              [options]() -> Result<std::shared_ptr<CastSession>> {
                  auto s = PortalSession::start(options);
                  if (!s) return s.error();
                  return std::shared_ptr<CastSession>(std::move(*s));
              },
              std::chrono::milliseconds(0), CastInput::AsGranted) {}
};

}  // namespace qr::capture
