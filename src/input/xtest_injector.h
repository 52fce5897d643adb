// The injector of X11 desktops: the viewer's events become fake input of the
// X server through the XTest extension.
//
// The events ("t" and the members of Event):
//   "move"        x, y: fractions 0..1 of the current display (clamped);
//                 the pointer moves there
//   "down", "up"  b: 0 left, 1 middle, 2 right (others ignored); pressed or
//                 released where the pointer is, after a move to x, y when
//                 either is non-zero
//   "wheel"       dx, dy: CSS pixels, kWheelStepPixels to a wheel click
//                 (buttons 4/5 vertical, 6/7 horizontal); what is left over
//                 counts towards the next event
//   "key"         code: a key name of key_codes.h, pressed (down true) or
//                 released; the layout of the X server decides what it types;
//                 a press of a key already held is dropped (the server
//                 repeats held keys itself)
//   "text"        text: typed character by character (line breaks as
//                 Return, tabs as Tab, other control characters and bytes
//                 that are not UTF-8 left out), each with a key of the active
//                 layout group, with Shift where needed for the modifiers
//                 locked now; a character that no key types that way is given
//                 to a spare key code (one the layout leaves empty), which
//                 keeps it until "release-all", so that clients that look the
//                 key up late still find it
//   "release-all" every key and button this injector holds down is released,
//                 and the spare key codes get their empty mapping back
// Anything else, and members out of range, are ignored.
//
// Threads: Apply and SetBounds may be called from several threads; one
// mutex serialises them, and each returns once the server has carried the
// event out. The injector has its own connection, opened at the first call;
// a lost server never ends the process (x11/display.h): the event in flight
// is lost and the next call connects again. Nothing is held down across a
// reconnect, since a new server has nothing pressed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "input/injector.h"

namespace qr::input {

class XTestInjector final : public Injector {
  public:
    // CSS pixels of wheel movement to one wheel click.
    static constexpr double kWheelStepPixels = 100;
    // Wheel clicks per axis and event at most; a larger movement is cut.
    static constexpr int kMaxWheelClicks = 30;
    // Characters of one "text" event at most; the rest is dropped.
    static constexpr size_t kMaxTextChars = 4096;

    struct Options {
        std::string displayName;  // empty: $DISPLAY
    };

    XTestInjector();
    explicit XTestInjector(Options options);
    // Releases what is held and restores the spare key codes.
    ~XTestInjector() override;
    XTestInjector(const XTestInjector&) = delete;
    XTestInjector& operator=(const XTestInjector&) = delete;

    void Apply(const Event& e) override;
    // Kept for the moves; the position of display 0 in the root window is
    // asked of the server now and after every reconnect.
    void SetBounds(int64_t x, int64_t y, int64_t width, int64_t height) override;

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// Whether the X server (empty name: $DISPLAY) can be reached and has XTest.
bool xtestAvailable(const std::string& displayName);

}  // namespace qr::input
