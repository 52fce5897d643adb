// The desktop's screen grabber on X11: Xlib with the Xinerama screen list and
// the MIT-SHM image extension.
//
// Every call asks the server afresh for the screens, so a display that is
// added, removed, moved or resized shows at the next call. Connections are
// kept in a small pool so that the capture loop, the input handlers and the
// peer set-up can call at once without waiting for one another.
//
// Nothing here ends the process: a lost server turns into an error (and a
// count of 0), and the next call connects again; X protocol errors during a
// capture (a monitor that shrank between the query and the capture) become
// the grab's error. The handlers for this (x11/display.h) are installed
// process-wide on first use.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "capture/grabber.h"

namespace qr::capture {

class X11Grabber final : public Grabber {
  public:
    enum class Shm {
        Auto,  // XShmGetImage where the server takes our segment, else XGetImage
        Off,   // always XGetImage
    };
    // How the last successful capture was made (for tests and benchmarks).
    enum class Path { NotYet, Shm, GetImage };

    struct Options {
        std::string displayName;  // empty: $DISPLAY
        Shm shm = Shm::Auto;
    };

    X11Grabber();
    explicit X11Grabber(Options options);
    ~X11Grabber() override;
    X11Grabber(const X11Grabber&) = delete;
    X11Grabber& operator=(const X11Grabber&) = delete;

    Rect bounds(int64_t display) override;
    Result<FramePtr> grab(int64_t display) override;
    // On the shared-memory path of a B,G,R,X screen, a view of the segment
    // itself (Channels::BGRX): no copy, no conversion.
    Error grabView(int64_t display, const PixelUse& use) override;
    int64_t numDisplays() override;

    // Captures a rectangle given in root-window coordinates (the facility
    // operation under grab()); a rectangle outside the screen fails with
    // the server's error.
    Result<FramePtr> captureRoot(const Rect& r);

    Path lastPath() const { return lastPath_.load(); }

    struct Pool;

  private:
    std::unique_ptr<Pool> pool_;
    std::atomic<Path> lastPath_{Path::NotYet};
};

}  // namespace qr::capture
