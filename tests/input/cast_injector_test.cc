// The injector on the remote desktop of mutter's own session and of the
// desktop portals (their dialog approved as a user would,
// tests/capture/support/portal_dialog.h) against a real headless GNOME
// desktop (tests/support/gnome-desktop), read back by a Wayland client that
// prints what it receives (wev).
#include "input/cast_injector.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "capture/mutter_grabber.h"
#include "capture/portal_grabber.h"
#include "input/choose_injector.h"
#include "portal_dialog.h"
#include "support/child.h"
#include "support/gnome_desktop.h"

using namespace std::chrono_literals;
using qr::capture::CastGrabber;
using qr::capture::MutterGrabber;
using qr::capture::MutterOptions;
using qr::input::CastInjector;
using qr::input::Event;
using qr::testsupport::Child;
using qr::testsupport::GnomeDesktop;
using qr::testsupport::Output;

namespace {

Event ev(std::string t, double x = 0, double y = 0) {
    Event e;
    e.T = std::move(t);
    e.X = x, e.Y = y;
    return e;
}

Event key(const char* code, bool down) {
    Event e = ev("key");
    e.Code = code;
    e.Down = down;
    return e;
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

// Whose remote desktop the injector goes through.
enum class Through { Mutter, Portals };

std::string nameOf(const ::testing::TestParamInfo<Through>& info) {
    return info.param == Through::Mutter ? "Mutter" : "Portals";
}

// One desktop with wev's window focused, and the injector on the grabber's
// session.
struct Desk {
    GnomeDesktop desktop;
    std::shared_ptr<CastGrabber> grabber;
    std::shared_ptr<CastInjector> injector;
    std::unique_ptr<Child> wev;
    size_t mark = 0;  // where the output of the step under test begins

    ::testing::AssertionResult start(Through through = Through::Mutter) {
        GnomeDesktop::Options o;
        o.mover = false;
        if (!desktop.start(o)) return ::testing::AssertionFailure() << desktop.why();
        if (through == Through::Mutter) {
            MutterOptions mo;
            mo.busAddress = desktop.busAddress();
            mo.pipewireSocket = desktop.pipewireSocket();
            grabber = std::make_shared<MutterGrabber>(mo);
        } else {
            // The dialog comes before wev's window, which would cover it.
            qr::testing::PortalDialog dialog(desktop.busAddress(), desktop.pipewireSocket());
            qr::capture::PortalCastOptions po;
            po.busAddress = desktop.busAddress();
            po.answerTimeout = 60s;
            grabber = std::make_shared<qr::capture::PortalGrabber>(po);
            dialog.answerLater(qr::testing::PortalDialog::Answer::Share);
            grabber->session();
            if (std::string r = dialog.result(); !r.empty())
                return ::testing::AssertionFailure() << "the portal's dialog: " << r;
        }
        if (!grabber->session() || !grabber->takesInput())
            return ::testing::AssertionFailure() << "no session: " << grabber->lastError();
        injector = std::make_shared<CastInjector>(grabber);
        injector->SetBounds(0, 0, 1280, 800);
        Child::Options po;
        po.searchPath = true;
        po.err = qr::testsupport::Stream::Null;
        for (const std::string& kv : desktop.clientEnvironment()) {
            auto eq = kv.find('=');
            po.env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        po.env["DISPLAY"] = std::nullopt;
        // wev writes through stdio: line-buffered, so each event shows.
        wev = std::make_unique<Child>(std::vector<std::string>{"stdbuf", "-oL", "wev"}, po);
        // The session's keyboard exists from its start: the window gets it
        // once mapped and focused.
        if (!wev->waitForText(Output::Out, "wl_keyboard] enter", 20s))
            return ::testing::AssertionFailure() << "wev never got the keyboard:\n"
                                                 << wev->text(Output::Out);
        return ::testing::AssertionSuccess();
    }
    // Waits for `needle` in what wev printed since the last step.
    bool shows(const std::string& needle, std::chrono::milliseconds timeout = 10s) {
        return wev->waitFor(
            Output::Out,
            [&](const std::string& t) { return t.find(needle, mark) != std::string::npos; },
            timeout);
    }
    std::string since() const { return wev->text(Output::Out).substr(mark); }
    // Moves the pointer a little and waits until wev shows it: whatever was
    // sent before has all been printed then, for every object wev bound.
    void settle() {
        size_t from = wev->text(Output::Out).size();
        nudge = !nudge;
        injector->Apply(ev("move", nudge ? 0.51 : 0.5, 0.5));
        wev->waitFor(
            Output::Out,
            [&](const std::string& t) {
                return t.find("wl_pointer] motion", from) != std::string::npos;
            },
            10s);
    }
    bool nudge = false;
    void step() { mark = wev->text(Output::Out).size(); }
};

class CastInjectorThrough : public ::testing::TestWithParam<Through> {};

TEST_P(CastInjectorThrough, PointerButtonsWheelAndKeysReachAWaylandClient) {
    Desk d;
    ASSERT_TRUE(d.start(GetParam()));

    // wev's window is centred on the 1280x800 monitor.
    d.injector->Apply(ev("move", 0.5, 0.5));
    EXPECT_TRUE(d.shows("wl_pointer] enter")) << d.since();
    d.step();
    d.injector->Apply(ev("move", 0.52, 0.5));
    EXPECT_TRUE(d.shows("wl_pointer] motion")) << d.since();

    d.step();
    for (auto [b, name] : {std::pair{0, "272 (left)"}, {2, "273 (right)"}, {1, "274 (middle)"}}) {
        Event down = ev("down", 0.5, 0.5);
        down.Button = b;
        d.injector->Apply(down);
        Event up = ev("up");
        up.Button = b;
        d.injector->Apply(up);
        EXPECT_TRUE(d.shows(std::string("button: ") + name + ", state: 0 (released)")) << d.since();
        d.settle();
        // wev may bind the pointer more than once: one press per release.
        std::string b0 = std::string("button: ") + name;
        EXPECT_EQ(count(d.since(), b0 + ", state: 1 (pressed)"),
                  count(d.since(), b0 + ", state: 0 (released)"));
        d.step();
    }

    Event wheel = ev("wheel");
    wheel.Dy = 150;  // one step down, 50 carried
    d.injector->Apply(wheel);
    EXPECT_TRUE(d.shows("axis: 0 (vertical), value: 10.000000")) << d.since();
    d.step();
    wheel.Dy = -250;  // with the carry: two steps up
    d.injector->Apply(wheel);
    EXPECT_TRUE(d.shows("axis: 0 (vertical), value: -10.000000")) << d.since();
    d.step();

    // A key by its place on the keyboard; a repeated press is not passed on.
    d.injector->Apply(key("KeyA", true));
    d.injector->Apply(key("KeyA", true));
    d.injector->Apply(key("KeyA", false));
    EXPECT_TRUE(d.shows("key: 38; state: 0 (released)")) << d.since();
    d.settle();
    EXPECT_EQ(count(d.since(), "key: 38; state: 1 (pressed)"),
              count(d.since(), "key: 38; state: 0 (released)"))
        << d.since();
    EXPECT_NE(d.since().find("utf8: 'a'"), std::string::npos) << d.since();
}

TEST_P(CastInjectorThrough, TextIsTypedWithTheLayoutsKeysAndReleaseAllLetsGo) {
    Desk d;
    ASSERT_TRUE(d.start(GetParam()));
    d.injector->Apply(key("ShiftLeft", true));
    EXPECT_TRUE(d.shows("key: 50; state: 1 (pressed)")) << d.since();
    d.step();
    d.injector->Apply(ev("release-all"));
    EXPECT_TRUE(d.shows("key: 50; state: 0 (released)")) << d.since();
    d.step();

    Event t = ev("text");
    t.Text = "Hi!\n";
    d.injector->Apply(t);
    EXPECT_TRUE(d.shows("sym: Return")) << d.since();
    std::string typed = d.since();
    size_t h = typed.find("utf8: 'H'"), i = typed.find("utf8: 'i'"), bang = typed.find("utf8: '!'");
    ASSERT_NE(h, std::string::npos) << typed;
    ASSERT_NE(i, std::string::npos) << typed;
    ASSERT_NE(bang, std::string::npos) << typed;
    EXPECT_LT(h, i);
    EXPECT_LT(i, bang);
}

INSTANTIATE_TEST_SUITE_P(Sessions, CastInjectorThrough,
                         ::testing::Values(Through::Mutter, Through::Portals), nameOf);

TEST(ChooseInjector, UnderWaylandTheMutterGrabbersSessionOrNothing) {
    ::setenv("WAYLAND_DISPLAY", "wayland-nope", 1);
    auto mutter = qr::input::chooseInjector(std::make_shared<MutterGrabber>());
    auto none = qr::input::chooseInjector(std::shared_ptr<qr::capture::Grabber>());
    ::unsetenv("WAYLAND_DISPLAY");
    EXPECT_NE(std::dynamic_pointer_cast<CastInjector>(mutter), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<qr::input::Stub>(none), nullptr);
}

}  // namespace
