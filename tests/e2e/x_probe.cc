#include "x_probe.h"

#include <X11/Xlib.h>
#include <poll.h>

#include "x11/display.h"

namespace qr::e2e {

class XClient {
  public:
    explicit XClient(const std::string& display) : conn(x11::Connection::open(display)) {}
    bool ok() const { return conn && !conn->broken(); }
    Display* dpy() const { return conn->get(); }

    std::unique_ptr<x11::Connection> conn;
};

XProbe::XProbe(const std::string& display) : x_(std::make_unique<XClient>(display)) {}
XProbe::~XProbe() = default;

bool XProbe::ok() const { return x_->ok(); }

void XProbe::keyRepeatOff() {
    if (!ok()) return;
    XAutoRepeatOff(x_->dpy());
    XSync(x_->dpy(), False);
}

std::set<int> XProbe::keysDown() {
    std::set<int> down;
    if (!ok()) return down;
    char keys[32] = {};
    XQueryKeymap(x_->dpy(), keys);
    for (int i = 0; i < 256; ++i)
        if (keys[i / 8] & (1 << (i % 8))) down.insert(i);
    return down;
}

std::optional<std::pair<int, int>> XProbe::pointer() {
    if (!ok()) return std::nullopt;
    Display* d = x_->dpy();
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return std::nullopt;
    return std::pair{rx, ry};
}

ButtonRecorder::ButtonRecorder(const std::string& display, int x, int y, int width, int height)
    : x_(std::make_unique<XClient>(display)) {
    if (!x_->ok()) return;
    Display* d = x_->dpy();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(width), unsigned(height), 0,
                             CopyFromParent, InputOnly, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d, w);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (x_->conn->broken()) return;
        if (ev.type == MapNotify && ev.xmap.window == w) break;
    }
    ready_ = x_->ok();
}

ButtonRecorder::~ButtonRecorder() = default;

std::optional<ButtonSeen> ButtonRecorder::next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!x_->ok()) return std::nullopt;
        Display* d = x_->dpy();
        while (!x_->conn->broken() && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == ButtonPress || ev.type == ButtonRelease)
                return ButtonSeen{ev.type == ButtonPress, int(ev.xbutton.button), ev.xbutton.x_root,
                                  ev.xbutton.y_root};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

const unsigned KeyRecorder::kControl = ControlMask;
const unsigned KeyRecorder::kAlt = Mod1Mask;

KeyRecorder::KeyRecorder(const std::string& display) : x_(std::make_unique<XClient>(display)) {
    if (!x_->ok()) return;
    Display* d = x_->dpy();
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.event_mask = KeyPressMask | KeyReleaseMask | StructureNotifyMask | FocusChangeMask;
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, CopyFromParent, InputOnly,
                             CopyFromParent, CWOverrideRedirect | CWEventMask, &attrs);
    XMapRaised(d, w);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (x_->conn->broken()) return;
        if (ev.type == MapNotify && ev.xmap.window == w) break;
    }
    XSetInputFocus(d, w, RevertToPointerRoot, CurrentTime);
    for (;;) {
        XEvent ev;
        XNextEvent(d, &ev);
        if (x_->conn->broken()) return;
        if (ev.type == FocusIn && ev.xfocus.window == w) break;
    }
    ready_ = x_->ok();
}

KeyRecorder::~KeyRecorder() = default;

std::optional<KeySeen> KeyRecorder::next(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!x_->ok()) return std::nullopt;
        Display* d = x_->dpy();
        while (!x_->conn->broken() && XPending(d) > 0) {
            XEvent ev;
            XNextEvent(d, &ev);
            if (ev.type == KeyPress || ev.type == KeyRelease)
                return KeySeen{ev.type == KeyPress, int(ev.xkey.keycode), ev.xkey.state};
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, int(left.count()));
    }
}

}  // namespace qr::e2e
