// The monitors of an X server, as Xinerama lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "x11/display.h"

namespace qr::x11 {

// A monitor in root-window coordinates; the maxima are exclusive.
struct Screen {
    int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    friend bool operator==(const Screen&, const Screen&) = default;
};

// The monitors of the default screen, primary first (Xinerama's order; with
// RandR monitors Xinerama lists exactly those). A server without Xinerama has
// one monitor, the root window. nullopt when the connection broke.
std::optional<std::vector<Screen>> screens(Connection& conn);

}  // namespace qr::x11
