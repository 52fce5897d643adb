// Catching the X protocol errors of a few requests.
//
// Xlib reports an error to the thread that reads its reply, which is the
// thread using the connection; a trap set on that thread around the
// requests (and an XSync, where a request has no reply) records the first
// error of that connection. Traps nest: the innermost one of the thread
// gets the error. The handlers of display.h must be installed.
#pragma once

#include <X11/Xlib.h>

namespace qr::x11 {

namespace detail {
// The process's error handler (installed by installHandlers()).
int onXError(Display* dpy, XErrorEvent* ev);
}  // namespace detail

class ErrorTrap {
  public:
    explicit ErrorTrap(Display* dpy);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;

    bool caught() const { return caught_; }
    // The first error caught; meaningful when caught().
    const XErrorEvent& first() const { return first_; }

  private:
    friend int detail::onXError(Display* dpy, XErrorEvent* ev);

    Display* const dpy_;
    ErrorTrap* const prev_;
    bool caught_ = false;
    XErrorEvent first_{};
};

}  // namespace qr::x11
