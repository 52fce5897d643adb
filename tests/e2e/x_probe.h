// What reaches the X side of the agent's desktop, seen by X clients of the
// test: the keys held and the pointer's place (XQueryKeymap,
// XQueryPointer), and a window that records the button presses and
// releases over it, as an application window would get them.
//
// Free of Xlib's types and macros, which clash with GoogleTest's and the
// JSON library's names.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace qr::e2e {

class XClient;

// One client of the server: its own connection.
class XProbe {
  public:
    explicit XProbe(const std::string& display);
    ~XProbe();
    XProbe(const XProbe&) = delete;
    XProbe& operator=(const XProbe&) = delete;

    bool ok() const;
    // Turns key repeat off on the server: a key whose release comes late on
    // a busy machine must not type twice.
    void keyRepeatOff();
    // The key codes held down now.
    std::set<int> keysDown();
    // The pointer in root coordinates.
    std::optional<std::pair<int, int>> pointer();

  private:
    std::unique_ptr<XClient> x_;
};

struct ButtonSeen {
    bool press = false;
    int button = 0;
    int x = 0, y = 0;  // root coordinates
};

// An override-redirect window over a rectangle of the root window, mapped
// on top, that takes button presses and releases (wheel clicks are buttons
// 4 to 7).
class ButtonRecorder {
  public:
    ButtonRecorder(const std::string& display, int x, int y, int width, int height);
    ~ButtonRecorder();
    ButtonRecorder(const ButtonRecorder&) = delete;
    ButtonRecorder& operator=(const ButtonRecorder&) = delete;

    // Mapped and shown.
    bool ready() const { return ready_; }
    // The next button event, or nullopt at the deadline.
    std::optional<ButtonSeen> next(std::chrono::milliseconds timeout);

  private:
    std::unique_ptr<XClient> x_;
    bool ready_ = false;
};

struct KeySeen {
    bool press = false;
    int keycode = 0;
    unsigned state = 0;  // the modifier and button mask at the event
};

// A window that holds the keyboard focus and records the key presses and
// releases it gets, as an application with the focus would get them.
class KeyRecorder {
  public:
    explicit KeyRecorder(const std::string& display);
    ~KeyRecorder();
    KeyRecorder(const KeyRecorder&) = delete;
    KeyRecorder& operator=(const KeyRecorder&) = delete;

    // Mapped and focused.
    bool ready() const { return ready_; }
    // The next key event, or nullopt at the deadline.
    std::optional<KeySeen> next(std::chrono::milliseconds timeout);

    // The modifier masks of KeySeen::state.
    static const unsigned kControl;
    static const unsigned kAlt;  // Mod1

  private:
    std::unique_ptr<XClient> x_;
    bool ready_ = false;
};

}  // namespace qr::e2e
