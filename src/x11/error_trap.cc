#include "x11/error_trap.h"

namespace qr::x11 {
namespace {

thread_local ErrorTrap* currentTrap = nullptr;

}  // namespace

int detail::onXError(Display* dpy, XErrorEvent* ev) {
    // Xlib's default handler would end the process; errors outside a trap
    // are of requests whose results are checked anyway.
    ErrorTrap* trap = currentTrap;
    if (trap && trap->dpy_ == dpy && !trap->caught_) {
        trap->caught_ = true;
        trap->first_ = *ev;
    }
    return 0;
}

ErrorTrap::ErrorTrap(Display* dpy) : dpy_(dpy), prev_(currentTrap) { currentTrap = this; }

ErrorTrap::~ErrorTrap() { currentTrap = prev_; }

}  // namespace qr::x11
