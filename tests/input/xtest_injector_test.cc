// The XTest injector against real Xvfb servers, seen by a real X client.
#include "input/xtest_injector.h"

// GoogleTest before X11's headers, whose macros (None, Bool) clash with it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "input/choose_injector.h"
#include "input/key_codes.h"
#include "support/child.h"
#include "support/desktop.h"

// X11 last.
#include <X11/XKBlib.h>
#include <X11/keysym.h>
#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include "x_watcher.h"

namespace qr::input {
namespace {

using qr::testing::XWatcher;
using qr::testsupport::Child;
using qr::testsupport::Desktop;

// Display 0 at +0+0 (1920x1080), display 1 at +1920+0 (1280x1024).
const std::string kSideBySide = "monitors 0 1920x1080+0+0 1280x1024+1920+0";
// Display 0 (the primary) at +1280+0, display 1 left of it at +0+0.
const std::string kPrimaryRight = "monitors 0 1920x1080+1280+0 1280x1024+0+0";

Event ev(std::string t) {
    Event e;
    e.T = std::move(t);
    return e;
}
Event move(double x, double y) {
    Event e = ev("move");
    e.X = x;
    e.Y = y;
    return e;
}
Event button(const char* t, int64_t b, double x = 0, double y = 0) {
    Event e = ev(t);
    e.Button = b;
    e.X = x;
    e.Y = y;
    return e;
}
Event wheel(double dx, double dy) {
    Event e = ev("wheel");
    e.Dx = dx;
    e.Dy = dy;
    return e;
}
Event key(const char* code, bool down) {
    Event e = ev("key");
    e.Code = code;
    e.Down = down;
    return e;
}
Event text(std::string s) {
    Event e = ev("text");
    e.Text = std::move(s);
    return e;
}

// What a watcher saw of one event: its type and button or key code.
struct Seen {
    int type = 0;
    unsigned detail = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{type " << s.type << ", detail " << s.detail << "}";
}

std::optional<Seen> nextSeen(XWatcher& w) {
    auto e = w.nextNonMotion();
    if (!e) return std::nullopt;
    if (e->type == KeyPress || e->type == KeyRelease) return Seen{e->type, e->xkey.keycode};
    return Seen{e->type, e->xbutton.button};
}

// A marker event: a middle click (press, release), after which a test knows
// that nothing it sent before went unseen.
void sendMarker(XTestInjector& inj) {
    inj.Apply(button("down", 1));
    inj.Apply(button("up", 1));
}
::testing::AssertionResult nextIsMarker(XWatcher& w) {
    for (Seen want : {Seen{ButtonPress, 2}, Seen{ButtonRelease, 2}}) {
        auto s = nextSeen(w);
        if (!s) return ::testing::AssertionFailure() << "nothing seen";
        if (!(*s == want)) return ::testing::AssertionFailure() << "saw " << *s;
    }
    return ::testing::AssertionSuccess();
}

class XTestInjectorTest : public ::testing::Test {
  protected:
    void start(const std::vector<std::string>& commands) {
        ASSERT_TRUE(desk_.start({}, commands));
        watcher_ = std::make_unique<XWatcher>(desk_.server.name());
        ASSERT_TRUE(watcher_->ready());
        inj_ = std::make_unique<XTestInjector>(XTestInjector::Options{desk_.server.name()});
    }

    // Starts the desktop with the keyboard layout set by setxkbmap.
    void startWithLayout(const std::vector<std::string>& setxkbmapArgs) {
        ASSERT_TRUE(desk_.start({}, {kSideBySide}));
        std::vector<std::string> argv = {"setxkbmap", "-display", desk_.server.name()};
        argv.insert(argv.end(), setxkbmapArgs.begin(), setxkbmapArgs.end());
        Child::Options po;
        po.searchPath = true;
        Child setxkbmap(argv, po);
        ASSERT_TRUE(setxkbmap.started()) << setxkbmap.startError();
        ASSERT_EQ(setxkbmap.wait(std::chrono::seconds(60)), 0);
        watcher_ = std::make_unique<XWatcher>(desk_.server.name());
        ASSERT_TRUE(watcher_->ready());
        inj_ = std::make_unique<XTestInjector>(XTestInjector::Options{desk_.server.name()});
    }

    Desktop desk_;
    std::unique_ptr<XWatcher> watcher_;
    std::unique_ptr<XTestInjector> inj_;
};

struct MoveCase {
    const char* layout;
    int64_t bounds[4];  // as the agent gives them: relative to display 0
    double x, y;
    int rootX, rootY;  // where the pointer lands
};

class Moves : public XTestInjectorTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(Moves, LandOnTheCurrentDisplay) {
    const MoveCase& c = GetParam();
    start({c.layout});
    // From somewhere else, so that the move is a motion.
    inj_->SetBounds(0, 0, 1920, 1080);
    inj_->Apply(move(0.01, 0.01));
    const int64_t* b = c.bounds;
    inj_->SetBounds(b[0], b[1], b[2], b[3]);
    inj_->Apply(move(c.x, c.y));
    EXPECT_TRUE(watcher_->pointerReaches(c.rootX, c.rootY));
    Window root, child;
    int rx = -1, ry = -1, wx, wy;
    unsigned mask;
    XQueryPointer(watcher_->dpy(), DefaultRootWindow(watcher_->dpy()), &root, &child, &rx, &ry, &wx,
                  &wy, &mask);
    EXPECT_EQ(rx, c.rootX);
    EXPECT_EQ(ry, c.rootY);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, Moves,
    ::testing::Values(
        // The centre of display 1.
        MoveCase{kSideBySide.c_str(), {1920, 0, 1280, 1024}, 0.5, 0.5, 2560, 512},
        MoveCase{kSideBySide.c_str(), {1920, 0, 1280, 1024}, 0, 0, 1920, 0},
        // 1 is the last pixel, not the next display's first.
        MoveCase{kSideBySide.c_str(), {1920, 0, 1280, 1024}, 1, 1, 3199, 1023},
        // Out of range: clamped to the display.
        MoveCase{kSideBySide.c_str(), {1920, 0, 1280, 1024}, -3, 7, 1920, 1023},
        MoveCase{kSideBySide.c_str(), {0, 0, 1920, 1080}, 0.5, 0.25, 960, 270},
        // Display 0 is not at the root's origin: the agent's rectangles are
        // relative to it.
        MoveCase{kPrimaryRight.c_str(), {0, 0, 1920, 1080}, 0.5, 0.5, 2240, 540},
        MoveCase{kPrimaryRight.c_str(), {-1280, 0, 1280, 1024}, 0.5, 0.5, 640, 512},
        // No usable rectangle: display 0.
        MoveCase{kPrimaryRight.c_str(), {0, 0, 0, 0}, 0.5, 0.5, 2240, 540},
        MoveCase{kPrimaryRight.c_str(), {0, 0, -5, 100}, 0.5, 0.5, 2240, 540},
        // Absurd rectangles: no overflow, and the server keeps the pointer
        // on the screen.
        MoveCase{
            kSideBySide.c_str(), {INT64_MAX, INT64_MIN, INT64_MAX, INT64_MAX}, 0.5, 0.5, 3199, 0},
        MoveCase{
            kSideBySide.c_str(), {INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX}, 1, 1, 0, 1079}));

TEST_F(XTestInjectorTest, ButtonsPressAndReleaseWhereTheyAreSent) {
    start({kSideBySide});
    inj_->SetBounds(1920, 0, 1280, 1024);
    inj_->Apply(move(0.25, 0.25));
    ASSERT_TRUE(watcher_->pointerReaches(2240, 256));

    struct Case {
        int64_t b;
        unsigned xButton;
    };
    for (Case c : {Case{0, 1}, Case{1, 2}, Case{2, 3}}) {
        inj_->Apply(button("down", c.b));
        EXPECT_EQ(nextSeen(*watcher_), (Seen{ButtonPress, c.xButton})) << "b " << c.b;
        inj_->Apply(button("up", c.b));
        EXPECT_EQ(nextSeen(*watcher_), (Seen{ButtonRelease, c.xButton})) << "b " << c.b;
    }

    // Other buttons are ignored.
    for (int64_t b : {int64_t(3), int64_t(-1), int64_t(7), INT64_MAX}) {
        inj_->Apply(button("down", b));
        inj_->Apply(button("up", b));
    }
    sendMarker(*inj_);
    EXPECT_TRUE(nextIsMarker(*watcher_));

    // With a position, the press happens there.
    inj_->Apply(button("down", 0, 0.5, 0.5));
    auto press = watcher_->nextNonMotion();
    ASSERT_TRUE(press);
    ASSERT_EQ(press->type, ButtonPress);
    EXPECT_EQ(press->xbutton.x_root, 2560);
    EXPECT_EQ(press->xbutton.y_root, 512);
    inj_->Apply(button("up", 0, 0.75, 0.5));
    auto release = watcher_->nextNonMotion();
    ASSERT_TRUE(release);
    ASSERT_EQ(release->type, ButtonRelease);
    EXPECT_EQ(release->xbutton.x_root, 2880);
    EXPECT_EQ(release->xbutton.y_root, 512);
}

TEST_F(XTestInjectorTest, WheelTurnsPixelsIntoClicksAndCarriesTheRest) {
    start({kSideBySide});
    struct Case {
        const char* name;
        double dx, dy;
        unsigned xButton;  // of each click
        int clicks;
    };
    const double step = XTestInjector::kWheelStepPixels;
    const Case cases[] = {
        {"down", 0, step, 5, 1},
        {"up", 0, -step, 4, 1},
        {"right", step, 0, 7, 1},
        {"left", -step, 0, 6, 1},
        {"two and a half down", 0, 2.5 * step, 5, 2},
        // With the half left over from before.
        {"half down", 0, 0.5 * step, 5, 1},
        {"below a click", 0, 0.4 * step, 0, 0},
        {"below a click again", 0, 0.4 * step, 0, 0},
        {"the rest makes one", 0, 0.4 * step, 5, 1},
        // 0.2 left; going back up needs a full click more.
        {"back up", 0, -1.1 * step, 4, 0},
        {"back up more", 0, -0.2 * step, 4, 1},
        {"huge", 0, 1e12, 5, XTestInjector::kMaxWheelClicks},
        {"nothing carried after a cut", 0, 0.5 * step, 0, 0},
        {"huge up", 0, -1e300, 4, XTestInjector::kMaxWheelClicks},
        {"nothing carried after that cut", 0, 0.9 * step, 0, 0},
        {"not a number", 0, std::nan(""), 0, 0},
        {"infinite", std::numeric_limits<double>::infinity(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        inj_->Apply(wheel(c.dx, c.dy));
        sendMarker(*inj_);
        for (int i = 0; i < c.clicks; ++i) {
            EXPECT_EQ(nextSeen(*watcher_), (Seen{ButtonPress, c.xButton})) << c.name;
            EXPECT_EQ(nextSeen(*watcher_), (Seen{ButtonRelease, c.xButton})) << c.name;
        }
        EXPECT_TRUE(nextIsMarker(*watcher_)) << c.name;
    }
}

TEST_F(XTestInjectorTest, KeysArriveAsTheirKeyCodesAndTypeWhatTheLayoutSays) {
    start({kSideBySide});
    const unsigned a = KEY_A + 8, shift = KEY_LEFTSHIFT + 8;
    inj_->Apply(key("KeyA", true));
    auto down = watcher_->nextNonMotion();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->type, KeyPress);
    EXPECT_EQ(down->xkey.keycode, a);
    EXPECT_EQ(XWatcher::keysymOf(*down), XK_a);
    inj_->Apply(key("KeyA", false));
    EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyRelease, a}));

    // Shift held: the layout's second level.
    inj_->Apply(key("ShiftLeft", true));
    EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyPress, shift}));
    inj_->Apply(key("KeyA", true));
    auto upper = watcher_->nextNonMotion();
    ASSERT_TRUE(upper);
    EXPECT_EQ(XWatcher::keysymOf(*upper), XK_A);
    inj_->Apply(key("KeyA", false));
    inj_->Apply(key("ShiftLeft", false));
    EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyRelease, a}));
    EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyRelease, shift}));

    struct Named {
        const char* code;
        unsigned keycode;
        KeySym sym;
    };
    for (Named n : {Named{"Enter", KEY_ENTER + 8, XK_Return}, Named{"F5", KEY_F5 + 8, XK_F5},
                    Named{"ArrowLeft", KEY_LEFT + 8, XK_Left}, Named{"Digit1", KEY_1 + 8, XK_1}}) {
        inj_->Apply(key(n.code, true));
        inj_->Apply(key(n.code, false));
        auto press = watcher_->nextNonMotion();
        ASSERT_TRUE(press) << n.code;
        EXPECT_EQ(press->xkey.keycode, n.keycode) << n.code;
        EXPECT_EQ(XWatcher::keysymOf(*press), n.sym) << n.code;
        EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyRelease, n.keycode})) << n.code;
    }

    // The viewer's repeats of a held key are not passed on.
    for (bool down : {true, true, true, false}) inj_->Apply(key("KeyA", down));
    EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyPress, a}));
    EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyRelease, a}));

    // Unknown names, and names in the wrong case, are ignored.
    for (const char* code : {"", "keya", "KEYA", "Key", "Nope"}) {
        inj_->Apply(key(code, true));
        inj_->Apply(key(code, false));
    }
    sendMarker(*inj_);
    EXPECT_TRUE(nextIsMarker(*watcher_));
}

// What the key presses seen by the watcher type (as UTF-32), up to a marker
// sent now.
std::u32string typed(XTestInjector& inj, XWatcher& w) {
    sendMarker(inj);
    std::u32string out;
    for (;;) {
        auto e = w.nextNonMotion();
        if (!e) {
            out += U"<nothing more seen>";
            return out;
        }
        if (e->type == ButtonPress && e->xbutton.button == 2) break;
        if (e->type != KeyPress) continue;
        KeySym sym = XWatcher::keysymOf(*e);
        if (uint32_t c = xkb_keysym_to_utf32(uint32_t(sym)))
            out += char32_t(c);
        else if (sym != XK_Shift_L)
            out += U"<no character>";
    }
    auto release = w.nextNonMotion();
    if (!release || release->type != ButtonRelease) out += U"<marker not released>";
    return out;
}

TEST_F(XTestInjectorTest, TextArrivesAsItsCharacters) {
    start({kSideBySide});
    // Keys of the layout (plain and shifted), a Latin-1 letter and an arrow
    // that no key of the US layout types, and a line break.
    inj_->Apply(text("h\xC3\xA9llo\xE2\x86\x92 W!\r\n"));
    EXPECT_EQ(typed(*inj_, *watcher_), U"h\u00e9llo\u2192 W!\r");
    // Again, from the spare keys given to them the first time, and more of
    // them: each needs a key of its own.
    inj_->Apply(text("\xE2\x86\x92\xC3\xA9\xE2\x82\xAC\xCE\xB1\xF0\x9F\x98\x80"));
    EXPECT_EQ(typed(*inj_, *watcher_), U"\u2192\u00e9\u20ac\u03b1\U0001F600");
    // Control characters and bytes that are not UTF-8 are left out.
    inj_->Apply(
        text(std::string("a\x01\xFF\x7F"
                         "b",
                         5)));
    EXPECT_EQ(typed(*inj_, *watcher_), U"ab");
}

// The keysyms of the server's keyboard mapping.
std::vector<KeySym> keyboardSyms(Display* dpy) {
    int minCode, maxCode, per = 0;
    XDisplayKeycodes(dpy, &minCode, &maxCode);
    x11::XPtr<KeySym> syms(XGetKeyboardMapping(dpy, KeyCode(minCode), maxCode - minCode + 1, &per));
    if (!syms) return {};
    return std::vector<KeySym>(syms.get(), syms.get() + (maxCode - minCode + 1) * per);
}
bool mapped(Display* dpy, KeySym sym) {
    auto all = keyboardSyms(dpy);
    return std::find(all.begin(), all.end(), sym) != all.end();
}

TEST_F(XTestInjectorTest, ReleaseAllLeavesNothingDownAndTheKeyboardAsItWas) {
    start({kSideBySide});
    Display* dpy = watcher_->dpy();
    const auto before = keyboardSyms(dpy);
    ASSERT_FALSE(before.empty());
    inj_->Apply(text("\xE2\x86\x92"));
    ASSERT_EQ(typed(*inj_, *watcher_), U"\u2192");
    EXPECT_TRUE(mapped(dpy, xkb_utf32_to_keysym(0x2192)));

    for (const char* code : {"KeyA", "ShiftLeft", "ControlRight", "Space"})
        inj_->Apply(key(code, true));
    inj_->Apply(button("down", 0));
    inj_->Apply(button("down", 2));
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(watcher_->nextNonMotion());

    inj_->Apply(ev("release-all"));
    // Four keys and two buttons come up.
    std::multiset<int> types;
    for (int i = 0; i < 6; ++i) {
        auto e = watcher_->nextNonMotion();
        ASSERT_TRUE(e);
        types.insert(e->type);
    }
    EXPECT_EQ(types.count(KeyRelease), 4u);
    EXPECT_EQ(types.count(ButtonRelease), 2u);

    char keys[32];
    XQueryKeymap(dpy, keys);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(keys[i], 0) << "key codes " << i * 8 << "..";
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask = ~0u;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | Button2Mask | Button3Mask | ShiftMask | ControlMask), 0u);
    EXPECT_EQ(keyboardSyms(dpy), before);

    // Nothing held: a second one sends nothing.
    inj_->Apply(ev("release-all"));
    sendMarker(*inj_);
    EXPECT_TRUE(nextIsMarker(*watcher_));
}

TEST_F(XTestInjectorTest, TheDestructorReleasesWhatIsHeld) {
    start({kSideBySide});
    inj_->Apply(key("KeyQ", true));
    inj_->Apply(text("\xE2\x86\x92"));
    ASSERT_EQ(nextSeen(*watcher_), (Seen{KeyPress, KEY_Q + 8}));
    ASSERT_EQ(typed(*inj_, *watcher_), U"\u2192");
    ASSERT_TRUE(mapped(watcher_->dpy(), xkb_utf32_to_keysym(0x2192)));
    inj_.reset();
    EXPECT_EQ(nextSeen(*watcher_), (Seen{KeyRelease, KEY_Q + 8}));
    EXPECT_FALSE(mapped(watcher_->dpy(), xkb_utf32_to_keysym(0x2192)));
}

// Under a German layout the same key names type what that layout puts on
// those keys, and text still types its own characters.
TEST_F(XTestInjectorTest, TheServersLayoutDecidesWhatAKeyTypes) {
    startWithLayout({"de"});
    ASSERT_FALSE(HasFatalFailure());

    struct Case {
        const char* code;
        KeySym sym;
    };
    for (Case c : {Case{"KeyY", XK_z}, Case{"KeyZ", XK_y}, Case{"Semicolon", XK_odiaeresis},
                   Case{"KeyA", XK_a}}) {
        inj_->Apply(key(c.code, true));
        inj_->Apply(key(c.code, false));
        auto press = watcher_->nextNonMotion();
        ASSERT_TRUE(press) << c.code;
        EXPECT_EQ(XWatcher::keysymOf(*press), c.sym) << c.code;
        EXPECT_EQ(press->xkey.keycode, unsigned(*evdevScanCode(c.code) + 8)) << c.code;
        ASSERT_TRUE(watcher_->nextNonMotion()) << c.code;
    }
    inj_->Apply(text("yz\xC3\xB6\xE2\x82\xAC"));
    EXPECT_EQ(typed(*inj_, *watcher_), U"yz\u00f6\u20ac");
}

// Text is typed for the group and the locked modifiers in effect: with a
// second layout active the keys of the first would type its letters, and
// with Caps Lock on a plain letter needs Shift.
TEST_F(XTestInjectorTest, TextFollowsTheActiveGroupAndCapsLock) {
    startWithLayout({"-layout", "us,ru"});
    ASSERT_FALSE(HasFatalFailure());
    Display* dpy = watcher_->dpy();

    ASSERT_TRUE(XkbLockGroup(dpy, XkbUseCoreKbd, 1));
    XSync(dpy, False);
    // A key types the active group's letter.
    inj_->Apply(key("KeyA", true));
    inj_->Apply(key("KeyA", false));
    auto press = watcher_->nextNonMotion();
    ASSERT_TRUE(press);
    EXPECT_EQ(XWatcher::keysymOf(*press), XK_Cyrillic_ef);
    inj_->Apply(text("hi \xD0\xB6\xD1\x83\xD0\xBA \xD0\x96"));
    EXPECT_EQ(typed(*inj_, *watcher_), U"hi \u0436\u0443\u043a \u0416");

    ASSERT_TRUE(XkbLockGroup(dpy, XkbUseCoreKbd, 0));
    ASSERT_TRUE(XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, LockMask));
    XSync(dpy, False);
    inj_->Apply(text("aB1!"));
    EXPECT_EQ(typed(*inj_, *watcher_), U"aB1!");
    ASSERT_TRUE(XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0));
    XSync(dpy, False);
    inj_->Apply(text("aB1!"));
    EXPECT_EQ(typed(*inj_, *watcher_), U"aB1!");
}

// The server is killed under the injector: no event ends the process, and
// the first event once a server is back on the display connects again,
// whether the loss was noticed while it was gone or only afterwards.
TEST_F(XTestInjectorTest, ALostServerIsReconnectedAtTheNextEvent) {
    ASSERT_TRUE(desk_.server.startHigh({}));
    ASSERT_TRUE(desk_.connect({kSideBySide}));
    watcher_ = std::make_unique<XWatcher>(desk_.server.name());
    ASSERT_TRUE(watcher_->ready());
    inj_ = std::make_unique<XTestInjector>(XTestInjector::Options{desk_.server.name()});

    inj_->SetBounds(1920, 0, 1280, 1024);
    inj_->Apply(move(0.5, 0.5));
    ASSERT_TRUE(watcher_->pointerReaches(2560, 512));
    inj_->Apply(key("KeyA", true));
    ASSERT_EQ(nextSeen(*watcher_), (Seen{KeyPress, KEY_A + 8}));

    auto goAway = [&] {
        watcher_.reset();
        desk_.helper.stop();
        desk_.server.kill();
    };
    auto comeBack = [&] {
        ASSERT_TRUE(desk_.server.restart());
        ASSERT_TRUE(desk_.connect({kSideBySide}));
        watcher_ = std::make_unique<XWatcher>(desk_.server.name());
        ASSERT_TRUE(watcher_->ready());
    };

    // Noticed only at the first event after the restart.
    goAway();
    comeBack();
    ASSERT_FALSE(HasFatalFailure());
    inj_->Apply(move(0.25, 0.25));
    EXPECT_TRUE(watcher_->pointerReaches(2240, 256));

    // Every kind while no server is there.
    goAway();
    for (const Event& e : {move(0.1, 0.1), button("down", 0), button("up", 0), wheel(0, 500),
                           key("KeyB", true), text("x\xE2\x86\x92"), ev("release-all")})
        inj_->Apply(e);
    inj_->SetBounds(0, 0, 1920, 1080);
    comeBack();
    ASSERT_FALSE(HasFatalFailure());
    // The key held on the old server is not released on the new one.
    inj_->Apply(ev("release-all"));
    inj_->Apply(move(0.5, 0.5));
    EXPECT_TRUE(watcher_->pointerReaches(960, 540));
    inj_->Apply(text("\xE2\x86\x92"));
    EXPECT_EQ(typed(*inj_, *watcher_), U"\u2192");
}

// Several threads at once: every event arrives whole, each key's presses and
// releases alternate, and bounds changing meanwhile do not get in the way.
TEST_F(XTestInjectorTest, ConcurrentCallersAreSerialised) {
    start({kSideBySide});
    constexpr int kThreads = 4, kTaps = 40;
    const char* codes[kThreads] = {"KeyA", "KeyS", "KeyD", "KeyF"};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kTaps; ++i) {
                    inj_->Apply(key(codes[t], true));
                    inj_->Apply(move(double(i) / kTaps, double(t) / kThreads));
                    inj_->Apply(key(codes[t], false));
                }
            });
        threads.emplace_back([&] {
            for (int i = 0; i < kTaps; ++i) {
                inj_->SetBounds(i % 2 ? 1920 : 0, 0, i % 2 ? 1280 : 1920, 1024);
                inj_->Apply(wheel(0, XTestInjector::kWheelStepPixels));
            }
        });
    }
    sendMarker(*inj_);
    std::map<unsigned, int> presses, releases;
    int clicks = 0;
    bool alternate = true;
    for (;;) {
        auto s = nextSeen(*watcher_);
        ASSERT_TRUE(s);
        if (s->type == ButtonPress && s->detail == 2) break;
        if (s->type == ButtonPress && s->detail == 5) ++clicks;
        if (s->type == KeyPress) {
            alternate = alternate && presses[s->detail] == releases[s->detail];
            ++presses[s->detail];
        }
        if (s->type == KeyRelease) {
            ++releases[s->detail];
            alternate = alternate && presses[s->detail] == releases[s->detail];
        }
    }
    EXPECT_TRUE(alternate);
    EXPECT_EQ(clicks, kTaps);
    ASSERT_EQ(presses.size(), size_t(kThreads));
    for (auto [code, n] : presses) {
        EXPECT_EQ(n, kTaps) << "key code " << code;
        EXPECT_EQ(releases[code], kTaps) << "key code " << code;
    }
}

// Unsets or sets an environment variable for the life of the guard.
class EnvGuard {
  public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvGuard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

  private:
    const char* name_;
    std::optional<std::string> old_;
};

bool isXTest(const InjectorPtr& p) { return dynamic_cast<XTestInjector*>(p.get()) != nullptr; }
bool isStub(const InjectorPtr& p) { return dynamic_cast<Stub*>(p.get()) != nullptr; }

TEST(ChooseInjector, XTestWhereTheServerHasItElseTheStub) {
    EnvGuard noWayland("WAYLAND_DISPLAY", nullptr);
    EnvGuard noType("XDG_SESSION_TYPE", "x11");
    Desktop with;
    ASSERT_TRUE(with.server.startHigh({"640x480x24", {}, false}));
    EXPECT_TRUE(isXTest(chooseInjector(with.server.name())));
    {
        EnvGuard display("DISPLAY", with.server.name().c_str());
        EXPECT_TRUE(isXTest(chooseInjector()));
    }

    Desktop without;
    ASSERT_TRUE(without.start({"640x480x24", {"-extension", "XTEST"}, false}, {}));
    EXPECT_TRUE(isStub(chooseInjector(without.server.name())));

    // A Wayland session, though an X server is there.
    {
        EnvGuard wayland("WAYLAND_DISPLAY", "wayland-0");
        EXPECT_TRUE(isStub(chooseInjector(with.server.name())));
    }
    {
        EnvGuard type("XDG_SESSION_TYPE", "wayland");
        EXPECT_TRUE(isStub(chooseInjector(with.server.name())));
    }

    // No server.
    with.helper.stop();
    with.server.kill();
    EXPECT_TRUE(isStub(chooseInjector(with.server.name())));
    EnvGuard noDisplay("DISPLAY", nullptr);
    EXPECT_TRUE(isStub(chooseInjector()));
}

}  // namespace
}  // namespace qr::input
