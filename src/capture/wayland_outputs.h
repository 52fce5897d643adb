// The outputs of a Wayland compositor, in its logical (desktop) coordinates.
//
// One connection per call, closed before it returns, so a compositor that
// adds, moves or drops an output shows at the next call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "capture/frame.h"

namespace qr::capture {

// The outputs in the order the compositor announces them, positioned by
// xdg-output (or, without it, by wl_output's geometry and current mode).
// nullopt when the compositor cannot be reached or asked; an empty list when
// it has no outputs. displayName empty: $WAYLAND_DISPLAY.
std::optional<std::vector<Rect>> waylandOutputs(const std::string& displayName);

}  // namespace qr::capture
