// The screen grabber of a GNOME desktop on mutter's own remote-desktop and
// screen-cast interfaces (MutterSession): no dialog; the rest as in
// CastGrabber.
#pragma once

#include "capture/cast_grabber.h"
#include "capture/mutter_session.h"

namespace qr::capture {

class MutterGrabber final : public CastGrabber {
  public:
    explicit MutterGrabber(const MutterOptions& options = {})
        : CastGrabber(
              "mutter screen cast",
              [options]() -> Result<std::shared_ptr<CastSession>> {
                  auto s = MutterSession::start(options);
                  if (!s) return s.error();
                  return std::shared_ptr<CastSession>(std::move(*s));
              },
              options.idleClose, CastInput::Always) {}
};

}  // namespace qr::capture
