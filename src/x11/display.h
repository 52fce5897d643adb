// A connection to an X server that never ends the process.
//
// Xlib's default handlers exit on a protocol error nobody expected and on a
// lost server. Opening a connection here first installs, once per process,
// XInitThreads and handlers that do neither: protocol errors go to the
// ErrorTrap of the thread that reads the reply (see error_trap.h) and are
// dropped outside one; a lost server marks its connection broken, and every
// later request on it fails at once. A broken connection is of no further
// use: close it and open a new one.
//
// Threads: one connection is used by one thread at a time.
#pragma once

#include <X11/Xlib.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"

namespace qr::x11 {

// XInitThreads and the handlers described above; later calls do nothing.
// Call before any other Xlib call of the process.
void installHandlers();

class Connection {
  public:
    // nullptr when the server cannot be reached; an empty name is $DISPLAY.
    static std::unique_ptr<Connection> open(const std::string& name);

    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    Display* get() const { return dpy_; }
    // The server went away (an I/O error on this connection).
    bool broken() const { return broken_.load(std::memory_order_relaxed); }

    // "connection to the X server lost"
    static Error lostError();
    // "X error: <the server's text> (request <major>.<minor>)"
    Error errorOf(const XErrorEvent& ev) const;

  private:
    explicit Connection(Display* dpy);
    static void onExit(Display*, void* self);

    Display* const dpy_;
    std::atomic<bool> broken_{false};
};

// For what Xlib hands out to be released with XFree.
struct XFreeDeleter {
    void operator()(void* p) const {
        if (p) XFree(p);
    }
};
template <class T>
using XPtr = std::unique_ptr<T, XFreeDeleter>;

}  // namespace qr::x11
