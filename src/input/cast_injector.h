// The injector of Wayland desktops on the remote-desktop session the screen
// grabber (capture::CastGrabber: mutter's own, or the portals') streams, so
// a pointer position is one on the stream of the display shown.
//
// The events are those of the XTest injector (xtest_injector.h), carried
// out through the session:
//   "move"        absolute motion on the stream of the display whose
//                 rectangle SetBounds gave (display 0 when none matches)
//   "down", "up"  BTN_LEFT, BTN_MIDDLE, BTN_RIGHT for b 0, 1, 2
//   "wheel"       discrete wheel steps, kWheelStepPixels to a step
//   "key"         the evdev scan code of the key name; a press of a key
//                 already held is dropped
//   "text"        each character as its keysym, which the compositor types
//                 with a key of the active layout (and the level's
//                 modifiers); a character no key types is dropped by it
//   "release-all" every key and button held through this injector
//
// Threads: Apply and SetBounds may be called from several threads; one
// mutex serialises them, and each returns once the compositor took the
// event. An event while no session can be started is dropped; a new session
// (after the compositor went away) has nothing held down.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "base/error.h"
#include "capture/frame.h"
#include "input/injector.h"

namespace qr::capture {
class CastGrabber;
class CastSession;
}  // namespace qr::capture

namespace qr::input {

class CastInjector final : public Injector {
  public:
    static constexpr double kWheelStepPixels = 100;
    static constexpr int kMaxWheelSteps = 30;
    static constexpr size_t kMaxTextChars = 4096;

    explicit CastInjector(std::shared_ptr<capture::CastGrabber> grabber);
    // Releases what is held.
    ~CastInjector() override;
    CastInjector(const CastInjector&) = delete;
    CastInjector& operator=(const CastInjector&) = delete;

    void Apply(const Event& e) override;
    void SetBounds(int64_t x, int64_t y, int64_t width, int64_t height) override;

  private:
    // All below under mStateMutex.
    void move(capture::CastSession& s, double fx, double fy);
    void wheel(capture::CastSession& s, const Event& e);
    void text(capture::CastSession& s, const std::string& text);
    void releaseAll(capture::CastSession& s);
    // Logs the first failure of the session.
    void note(const Error& err);

    std::shared_ptr<capture::CastGrabber> grabber_;
    std::mutex mStateMutex;
    std::weak_ptr<capture::CastSession> session_;  // what is held belongs to
    capture::Rect bounds_;
    std::set<uint32_t> keysDown_, buttonsDown_;
    double wheelX_ = 0, wheelY_ = 0;
    bool failed_ = false;
};

}  // namespace qr::input
