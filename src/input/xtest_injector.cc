#include "input/xtest_injector.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "input/key_codes.h"
#include "input/typed_text.h"
#include "x11/display.h"
#include "x11/screens.h"

namespace qr::input {
namespace {

// X keycodes of a server with evdev key codes (every current X server) are
// the Linux scan codes plus 8.
constexpr int kEvdevOffset = 8;

// X buttons of the viewer's "b" 0, 1, 2.
constexpr unsigned kButtons[] = {1, 2, 3};
constexpr unsigned kWheelUp = 4, kWheelDown = 5, kWheelLeft = 6, kWheelRight = 7;

// Root coordinates travel as 16-bit values.
int clampCoord(int64_t v) { return int(std::clamp<int64_t>(v, -32768, 32767)); }

struct Rect {
    int64_t x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
};

// The server's keyboard as XKB describes it, with the group and modifiers
// in effect: read once per "text" event, to find the key (and whether Shift
// is needed) that types a character now, as a client will look it up.
class Keyboard {
  public:
    static std::optional<Keyboard> read(Display* dpy) {
        XkbStateRec state{};
        if (XkbGetState(dpy, XkbUseCoreKbd, &state) != Success) return std::nullopt;
        Keyboard k;
        k.desc_.reset(XkbGetMap(dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd));
        if (!k.desc_ || !k.desc_->map) return std::nullopt;
        k.group_ = state.group;
        k.mods_ = state.mods;
        return k;
    }

    int minCode() const { return desc_->min_key_code; }
    int maxCode() const { return desc_->max_key_code; }
    bool blank(int code) const { return XkbKeyNumGroups(desc_.get(), code) == 0; }

    // The modifiers to add (none or Shift) for `code` to type sym now.
    std::optional<unsigned> modsFor(int code, KeySym sym) const {
        XkbDescPtr d = desc_.get();
        int groups = XkbKeyNumGroups(d, code);
        if (groups == 0) return std::nullopt;
        int g = groupOf(code, groups);
        XkbKeyTypePtr type = XkbKeyKeyType(d, code, g);
        for (unsigned extra : {0u, unsigned(ShiftMask)}) {
            unsigned m = (mods_ | extra) & type->mods.mask;
            int level = 0;
            for (int i = 0; i < type->map_count; ++i) {
                const XkbKTMapEntryRec& e = type->map[i];
                if (e.active && e.mods.mask == m) {
                    level = e.level;
                    break;
                }
            }
            if (level < type->num_levels && XkbKeySymEntry(d, code, level, g) == sym) return extra;
        }
        return std::nullopt;
    }

    // A key whose first symbol is sym, or 0.
    int codeOf(KeySym sym) const {
        for (int c = minCode(); c <= maxCode(); ++c)
            if (XkbKeyNumGroups(desc_.get(), c) > 0 && XkbKeySymEntry(desc_.get(), c, 0, 0) == sym)
                return c;
        return 0;
    }

  private:
    // The group the key uses when the keyboard is in group_ (a key with fewer
    // groups wraps, clamps or redirects as it says).
    int groupOf(int code, int groups) const {
        if (group_ < groups) return group_;
        unsigned info = XkbKeyGroupInfo(desc_.get(), code);
        switch (XkbOutOfRangeGroupAction(info)) {
            case XkbClampIntoRange:
                return groups - 1;
            case XkbRedirectIntoRange: {
                int r = XkbOutOfRangeGroupNumber(info);
                return r < groups ? r : 0;
            }
            default:
                return group_ % groups;
        }
    }

    struct Free {
        void operator()(XkbDescPtr d) const { XkbFreeKeyboard(d, XkbAllComponentsMask, True); }
    };
    std::unique_ptr<XkbDescRec, Free> desc_;
    int group_ = 0;
    unsigned mods_ = 0;
};

// A spare key code (one without symbols) given a character for "text".
struct Slot {
    int code = 0;
    KeySym sym = NoSymbol;
    uint64_t lastUse = 0;
};

}  // namespace

struct XTestInjector::State {
    explicit State(Options o) : options(std::move(o)) {}

    const Options options;

    // Serialises every use of the connection; guards everything below.
    std::mutex mu;
    std::unique_ptr<x11::Connection> conn;
    Rect bounds;                    // from SetBounds, relative to display 0; empty: display 0
    Rect display0;                  // display 0 in root coordinates, as last asked
    double wheelX = 0, wheelY = 0;  // wheel movement short of a click
    std::set<unsigned> keysDown;    // key codes pressed by us and not released
    std::set<unsigned> buttonsDown;
    std::vector<Slot> slots;  // spare key codes we gave a symbol
    uint64_t useClock = 0;

    // ---- the connection ----------------------------------------------------

    // A usable connection, opened or reopened as needed; nullptr when the
    // server cannot be reached or lacks XTest.
    Display* display() {
        if (conn && !alive()) conn.reset();
        if (!conn) open();
        return conn ? conn->get() : nullptr;
    }

    // Reads what the server sent us (it tells every client of keyboard
    // mapping changes). This also finds a server that went away since the
    // last call, before an event is sent into the void.
    bool alive() {
        Display* dpy = conn->get();
        while (!conn->broken() && XPending(dpy) > 0) {
            XEvent ev;
            XNextEvent(dpy, &ev);
        }
        return !conn->broken();
    }

    void open() {
        conn = x11::Connection::open(options.displayName);
        if (!conn) return;
        int event, error, major, minor;
        if (!XTestQueryExtension(conn->get(), &event, &error, &major, &minor) || conn->broken()) {
            conn.reset();
            return;
        }
        // A new server holds nothing of ours.
        keysDown.clear();
        buttonsDown.clear();
        slots.clear();
        wheelX = wheelY = 0;
        readDisplay0();
    }

    void readDisplay0() {
        auto s = x11::screens(*conn);
        if (!s || s->empty()) return;
        const x11::Screen& d = s->front();
        display0 = Rect{d.x0, d.y0, d.x1 - d.x0, d.y1 - d.y0};
    }

    // Waits until the server has carried out what was sent.
    void finish() {
        if (conn && !conn->broken()) XSync(conn->get(), False);
    }

    // ---- pointer -----------------------------------------------------------

    // The current display in root coordinates.
    Rect target() const {
        if (bounds.empty()) return display0;
        return Rect{display0.x + bounds.x, display0.y + bounds.y, bounds.width, bounds.height};
    }

    void move(Display* dpy, double fx, double fy) {
        if (!std::isfinite(fx) || !std::isfinite(fy)) return;
        Rect r = target();
        if (r.empty()) return;
        auto along = [](double f, int64_t origin, int64_t size) {
            double px = std::floor(std::clamp(f, 0.0, 1.0) * double(size));
            return origin + std::min(int64_t(px), size - 1);
        };
        XTestFakeMotionEvent(dpy, DefaultScreen(dpy), clampCoord(along(fx, r.x, r.width)),
                             clampCoord(along(fy, r.y, r.height)), CurrentTime);
    }

    void button(Display* dpy, const Event& e, bool down) {
        if (e.Button < 0 || e.Button >= int64_t(std::size(kButtons))) return;
        if (e.X != 0 || e.Y != 0) move(dpy, e.X, e.Y);
        unsigned b = kButtons[e.Button];
        XTestFakeButtonEvent(dpy, b, down ? True : False, CurrentTime);
        if (down)
            buttonsDown.insert(b);
        else
            buttonsDown.erase(b);
    }

    // Whole clicks of `carry` plus `delta`, the rest kept in `carry`.
    static int clicks(double& carry, double delta) {
        if (!std::isfinite(delta)) return 0;
        carry += delta;
        double whole = std::trunc(carry / kWheelStepPixels);
        if (std::abs(whole) > kMaxWheelClicks) {  // cut, and nothing carried
            carry = 0;
            return whole > 0 ? kMaxWheelClicks : -kMaxWheelClicks;
        }
        carry -= whole * kWheelStepPixels;
        return int(whole);
    }

    void wheel(Display* dpy, const Event& e) {
        auto click = [&](unsigned b, int n) {
            for (int i = 0; i < n; ++i) {
                XTestFakeButtonEvent(dpy, b, True, CurrentTime);
                XTestFakeButtonEvent(dpy, b, False, CurrentTime);
            }
        };
        int y = clicks(wheelY, e.Dy);
        int x = clicks(wheelX, e.Dx);
        click(y > 0 ? kWheelDown : kWheelUp, std::abs(y));
        click(x > 0 ? kWheelRight : kWheelLeft, std::abs(x));
    }

    // ---- keys --------------------------------------------------------------

    void key(Display* dpy, const Event& e) {
        auto scan = evdevScanCode(e.Code);
        if (!scan) return;
        int code = *scan + kEvdevOffset;
        int minCode, maxCode;
        XDisplayKeycodes(dpy, &minCode, &maxCode);
        if (code < minCode || code > maxCode) return;
        // The viewer's key repeat is not passed on: the server repeats a
        // held key itself, as for a local keyboard.
        if (e.Down && keysDown.contains(unsigned(code))) return;
        XTestFakeKeyEvent(dpy, unsigned(code), e.Down ? True : False, CurrentTime);
        if (e.Down)
            keysDown.insert(unsigned(code));
        else
            keysDown.erase(unsigned(code));
    }

    void tap(Display* dpy, int code) {
        XTestFakeKeyEvent(dpy, unsigned(code), True, CurrentTime);
        XTestFakeKeyEvent(dpy, unsigned(code), False, CurrentTime);
    }

    bool isSlot(int code) const {
        return std::any_of(slots.begin(), slots.end(),
                           [code](const Slot& s) { return s.code == code; });
    }

    // A spare key code given sym on the server; 0 when there is none. Spare
    // codes never used come first (from the top, away from the codes of
    // common keys), then the one used longest ago.
    int slotFor(Display* dpy, const Keyboard& kb, KeySym sym) {
        Slot* pick = nullptr;
        for (int c = kb.maxCode(); c >= kb.minCode() && !pick; --c)
            if (kb.blank(c) && !isSlot(c) && !keysDown.contains(unsigned(c)))
                pick = &slots.emplace_back(Slot{c, NoSymbol, 0});
        if (!pick)
            for (Slot& s : slots)
                if (!pick || s.lastUse < pick->lastUse) pick = &s;
        if (!pick) return 0;
        KeySym both[2] = {sym, sym};
        XChangeKeyboardMapping(dpy, pick->code, 2, both, 1);
        pick->sym = sym;
        return pick->code;
    }

    void typeChar(Display* dpy, const Keyboard& kb, KeySym sym, int shiftCode) {
        // A key of the layout, as it stands now (the spare codes are judged by
        // what we gave them, which the description may not show yet).
        for (int c = kb.minCode(); c <= kb.maxCode(); ++c) {
            if (isSlot(c) || keysDown.contains(unsigned(c))) continue;
            auto mods = kb.modsFor(c, sym);
            if (!mods || (*mods && !shiftCode)) continue;
            if (*mods) XTestFakeKeyEvent(dpy, unsigned(shiftCode), True, CurrentTime);
            tap(dpy, c);
            if (*mods) XTestFakeKeyEvent(dpy, unsigned(shiftCode), False, CurrentTime);
            return;
        }
        auto slot =
            std::find_if(slots.begin(), slots.end(), [sym](const Slot& s) { return s.sym == sym; });
        int code = slot != slots.end() ? slot->code : slotFor(dpy, kb, sym);
        if (!code) return;
        for (Slot& s : slots)
            if (s.code == code) s.lastUse = ++useClock;
        tap(dpy, code);
    }

    void text(Display* dpy, std::string_view s) {
        auto kb = Keyboard::read(dpy);
        if (!kb) return;
        int shiftCode = kb->codeOf(XK_Shift_L);
        if (!shiftCode) shiftCode = kb->codeOf(XK_Shift_R);
        if (conn->broken()) return;
        forEachTypedKeysym(s, kMaxTextChars, [&](uint32_t sym) {
            typeChar(dpy, *kb, sym, shiftCode);
            return !conn->broken();
        });
    }

    // ---- release-all -------------------------------------------------------

    void releaseAll(Display* dpy) {
        for (unsigned c : keysDown) XTestFakeKeyEvent(dpy, c, False, CurrentTime);
        for (unsigned b : buttonsDown) XTestFakeButtonEvent(dpy, b, False, CurrentTime);
        keysDown.clear();
        buttonsDown.clear();
        wheelX = wheelY = 0;
        restoreSlots(dpy);
    }

    // Gives the spare key codes their empty mapping back, unless someone has
    // mapped them since (a layout switch).
    void restoreSlots(Display* dpy) {
        for (const Slot& s : slots) {
            int per = 0;
            x11::XPtr<KeySym> now(XGetKeyboardMapping(dpy, KeyCode(s.code), 1, &per));
            if (!now || per < 1 || now.get()[0] != s.sym) continue;
            KeySym none = NoSymbol;
            XChangeKeyboardMapping(dpy, s.code, 1, &none, 1);
        }
        slots.clear();
    }

    void apply(const Event& e) {
        Display* dpy = display();
        if (!dpy) return;
        const std::string& t = e.T;
        if (t == "move")
            move(dpy, e.X, e.Y);
        else if (t == "down" || t == "up")
            button(dpy, e, t == "down");
        else if (t == "wheel")
            wheel(dpy, e);
        else if (t == "key")
            key(dpy, e);
        else if (t == "text")
            text(dpy, e.Text);
        else if (t == "release-all")
            releaseAll(dpy);
        else
            return;
        finish();
    }
};

XTestInjector::XTestInjector() : XTestInjector(Options{}) {}

XTestInjector::XTestInjector(Options options)
    : state_(std::make_unique<State>(std::move(options))) {
    x11::installHandlers();
}

XTestInjector::~XTestInjector() {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    // Only a connection still open: a new one would have nothing to undo.
    if (s.conn && s.alive()) {
        s.releaseAll(s.conn->get());
        s.finish();
    }
}

void XTestInjector::Apply(const Event& e) {
    std::lock_guard lock(state_->mu);
    state_->apply(e);
}

void XTestInjector::SetBounds(int64_t x, int64_t y, int64_t width, int64_t height) {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    // Far beyond any screen, and small enough that no sum overflows.
    static constexpr int64_t kFar = int64_t(1) << 20;
    auto near = [](int64_t v, int64_t lo) { return std::clamp(v, lo, kFar); };
    s.bounds = Rect{near(x, -kFar), near(y, -kFar), near(width, 0), near(height, 0)};
    if (s.display()) s.readDisplay0();
}

bool xtestAvailable(const std::string& displayName) {
    auto conn = x11::Connection::open(displayName);
    if (!conn) return false;
    int event, error, major, minor;
    return XTestQueryExtension(conn->get(), &event, &error, &major, &minor) && !conn->broken();
}

}  // namespace qr::input
