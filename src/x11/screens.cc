#include "x11/screens.h"

#include <X11/extensions/Xinerama.h>

namespace qr::x11 {

std::optional<std::vector<Screen>> screens(Connection& conn) {
    Display* dpy = conn.get();
    std::vector<Screen> out;
    // No XineramaIsActive first: that is a round trip of its own on every
    // grab, and an inactive Xinerama answers this query with no screens.
    // Without the extension this returns at once, asking nothing.
    {
        int n = 0;
        XPtr<XineramaScreenInfo> info(XineramaQueryScreens(dpy, &n));
        for (int i = 0; i < n; ++i) {
            const XineramaScreenInfo& s = info.get()[i];
            out.push_back(
                Screen{s.x_org, s.y_org, int64_t(s.x_org) + s.width, int64_t(s.y_org) + s.height});
        }
    }
    if (conn.broken()) return std::nullopt;
    if (out.empty()) {
        Window root;
        int x, y;
        unsigned w, h, border, depth;
        if (!XGetGeometry(dpy, DefaultRootWindow(dpy), &root, &x, &y, &w, &h, &border, &depth))
            return std::nullopt;
        out.push_back(Screen{0, 0, w, h});
    }
    if (conn.broken()) return std::nullopt;
    return out;
}

}  // namespace qr::x11
