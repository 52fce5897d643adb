#include "x11/display.h"

#include <fmt/core.h>

#include <mutex>

#include "x11/error_trap.h"

namespace qr::x11 {
namespace {

int onXIOError(Display*) {
    // Returning lets the per-connection exit handler run instead of exit().
    return 0;
}

}  // namespace

void installHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(detail::onXError);
        XSetIOErrorHandler(onXIOError);
    });
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
    installHandlers();
    Display* dpy = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (!dpy) return nullptr;
    return std::unique_ptr<Connection>(new Connection(dpy));
}

Connection::Connection(Display* dpy) : dpy_(dpy) {
    XSetIOErrorExitHandler(dpy_, &Connection::onExit, this);
}

Connection::~Connection() { XCloseDisplay(dpy_); }

void Connection::onExit(Display*, void* self) {
    static_cast<Connection*>(self)->broken_.store(true, std::memory_order_relaxed);
}

Error Connection::lostError() { return Error("connection to the X server lost"); }

Error Connection::errorOf(const XErrorEvent& ev) const {
    char text[256] = {};
    XGetErrorText(dpy_, ev.error_code, text, sizeof text);
    return Error(
        fmt::format("X error: {} (request {}.{})", text, int(ev.request_code), int(ev.minor_code)));
}

}  // namespace qr::x11
