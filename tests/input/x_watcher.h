// A test X client that sees what an injector does: a window over the whole
// root window, focused, that takes the pointer, button and key events, and
// tells what a key event types (XLookupString, as an ordinary client would).
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "x11/display.h"

namespace qr::testing {

class XWatcher {
  public:
    using Duration = std::chrono::milliseconds;
    static constexpr Duration kTimeout = std::chrono::seconds(20);

    // Connects, maps the window and waits until it is shown and focused.
    explicit XWatcher(const std::string& displayName) {
        conn_ = x11::Connection::open(displayName);
        if (!conn_) return;
        Display* d = dpy();
        int scr = DefaultScreen(d);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask |
                           PointerMotionMask | StructureNotifyMask;
        win_ = XCreateWindow(d, RootWindow(d, scr), 0, 0, unsigned(DisplayWidth(d, scr)),
                             unsigned(DisplayHeight(d, scr)), 0, CopyFromParent, InputOutput,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
        // A key held while the machine is busy must not repeat.
        XAutoRepeatOff(d);
        XMapRaised(d, win_);
        if (!waitFor(MapNotify)) return;
        XSetInputFocus(d, win_, RevertToPointerRoot, CurrentTime);
        // Xlib loads the keyboard mapping at the first lookup and only then
        // asks to be told of changes; that request must reach the server
        // before anyone changes the mapping, as it would have long since for
        // a client that has been running for a while.
        XEvent probe{};
        probe.xkey.type = KeyPress;
        probe.xkey.display = d;
        probe.xkey.keycode = 38;
        keysymOf(probe);
        XSync(d, False);
        ready_ = !conn_->broken();
    }

    bool ready() const { return ready_; }
    Display* dpy() const { return conn_->get(); }

    // The next key, button or motion event, or nullopt at the deadline.
    std::optional<XEvent> next(Duration timeout = kTimeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            while (!conn_->broken() && XPending(dpy()) > 0) {
                XEvent ev;
                XNextEvent(dpy(), &ev);
                switch (ev.type) {
                    case KeyPress:
                    case KeyRelease:
                    case ButtonPress:
                    case ButtonRelease:
                    case MotionNotify:
                        return ev;
                    case MappingNotify:
                        XRefreshKeyboardMapping(&ev.xmapping);
                        break;
                    default:
                        break;
                }
            }
            if (conn_->broken()) return std::nullopt;
            auto left =
                std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{ConnectionNumber(dpy()), POLLIN, 0};
            ::poll(&p, 1, int(left.count()));
        }
    }

    // The next event that is not a motion.
    std::optional<XEvent> nextNonMotion(Duration timeout = kTimeout) {
        for (;;) {
            auto ev = next(timeout);
            if (!ev || ev->type != MotionNotify) return ev;
        }
    }

    // Waits for the pointer to arrive at (x, y) in root coordinates.
    bool pointerReaches(int x, int y, Duration timeout = kTimeout) {
        for (;;) {
            auto ev = next(timeout);
            if (!ev) return false;
            if (ev->type == MotionNotify && ev->xmotion.x_root == x && ev->xmotion.y_root == y)
                return true;
        }
    }

    // The keysym a key event types.
    static KeySym keysymOf(XEvent& ev) {
        char buf[16];
        KeySym sym = NoSymbol;
        XLookupString(&ev.xkey, buf, sizeof buf, &sym, nullptr);
        return sym;
    }

  private:
    bool waitFor(int type) {
        for (;;) {
            XEvent ev;
            XNextEvent(dpy(), &ev);
            if (conn_->broken()) return false;
            if (ev.type == type) return true;
        }
    }

    std::unique_ptr<x11::Connection> conn_;
    Window win_ = 0;
    bool ready_ = false;
};

}  // namespace qr::testing
