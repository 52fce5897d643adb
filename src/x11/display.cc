#include "x11/display.h"

#include <fmt/core.h>
#include <unistd.h>

#include <csetjmp>
#include <mutex>

#include "x11/error_trap.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define QR_LSAN_DISABLE() __lsan_disable()
#define QR_LSAN_ENABLE() __lsan_enable()
#else
#define QR_LSAN_DISABLE() ((void)0)
#define QR_LSAN_ENABLE() ((void)0)
#endif

namespace qr::x11 {
namespace {

// XOpenDisplay makes requests of its own before a connection's exit handler
// can be installed, and Xlib's default one calls exit(): a server that goes
// away in that moment would end the process. While a thread opens a display
// the I/O error handler jumps back out of XOpenDisplay instead.
thread_local std::jmp_buf* openingJump = nullptr;
thread_local Display* lostWhileOpening = nullptr;

int onXIOError(Display* dpy) {
    if (openingJump) {
        lostWhileOpening = dpy;
        std::longjmp(*openingJump, 1);
    }
    // Returning lets the per-connection exit handler run instead of exit().
    return 0;
}

// XOpenDisplay, or nullptr when the server cannot be reached or goes away
// while the connection is being set up. Only Xlib's C frames lie between the
// setjmp and the longjmp. The half-open Display is left mid-request, so Xlib
// can neither use nor free it: its socket is closed and its memory is given
// up (rare: once per server lost during a connect; the leak checker is told).
Display* openDisplay(const char* name) {
    std::jmp_buf jump;
    lostWhileOpening = nullptr;
    openingJump = &jump;
    if (setjmp(jump) != 0) {
        openingJump = nullptr;
        QR_LSAN_ENABLE();
        if (lostWhileOpening) ::close(ConnectionNumber(lostWhileOpening));
        lostWhileOpening = nullptr;
        return nullptr;
    }
    // What XOpenDisplay allocates is freed by XCloseDisplay, except after the
    // jump above.
    QR_LSAN_DISABLE();
    Display* dpy = XOpenDisplay(name);
    QR_LSAN_ENABLE();
    openingJump = nullptr;
    return dpy;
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
    Display* dpy = openDisplay(name.empty() ? nullptr : name.c_str());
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
