// The grabber on mutter's own screen cast against a real headless GNOME
// desktop (tests/support/gnome-desktop): PipeWire streams of every monitor,
// a moving red ball, mutter killed under a running session.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bus_property.h"
#include "capture/desktop_grabber.h"
#include "capture/mutter_grabber.h"
#include "capture/mutter_session.h"
#include "capture/pipewire_stream.h"
#include "capture/wayland_grabber.h"
#include "support/env_set.h"
#include "support/gnome_desktop.h"
#include "support/log_lines.h"
#include "support/wait_until.h"
#include "wayland_desktop.h"

using namespace qr::capture;
using namespace std::chrono_literals;
using qr::testing::hasBusProperty;
using qr::testsupport::GnomeDesktop;

namespace {

MutterOptions optionsFor(const GnomeDesktop& d) {
    MutterOptions o;
    o.busAddress = d.busAddress();
    o.pipewireSocket = d.pipewireSocket();
    return o;
}

// The pixels that are plainly red (the ball), and where their box is.
struct RedArea {
    int64_t count = 0;
    Rect box;
};

RedArea redArea(const Frame& f) {
    RedArea a;
    a.box = Rect{f.width(), f.height(), 0, 0};
    for (int64_t y = 0; y < f.height(); ++y) {
        for (int64_t x = 0; x < f.width(); ++x) {
            const uint8_t* p = f.at(x, y);
            if (p[0] > 200 && p[1] < 60 && p[2] < 60 && p[3] == 255) {
                ++a.count;
                a.box.x0 = std::min(a.box.x0, x), a.box.y0 = std::min(a.box.y0, y);
                a.box.x1 = std::max(a.box.x1, x + 1), a.box.y1 = std::max(a.box.y1, y + 1);
            }
        }
    }
    return a;
}

TEST(MutterGrabber, EveryMonitorIsADisplayWithItsSizeAndAMovingPicture) {
    GnomeDesktop d;
    GnomeDesktop::Options o;
    o.monitors = {"1280x800", "1024x768"};
    o.moverColor = "0xffff0000";
    ASSERT_TRUE(d.start(o)) << d.why();
    MutterGrabber g(optionsFor(d));
    ASSERT_EQ(g.numDisplays(), 2) << d.log("mutter");
    EXPECT_EQ(g.bounds(0), (Rect{0, 0, 1280, 800}));
    EXPECT_EQ(g.bounds(1).width(), 1024);
    EXPECT_EQ(g.bounds(1).height(), 768);
    EXPECT_NE(g.bounds(1).x0, 0) << "the second monitor sits beside the first";
    EXPECT_EQ(g.bounds(7), g.bounds(0)) << "an index out of range stands for display 0";

    auto second = g.grab(1);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ((*second)->bounds, (Rect{0, 0, 1024, 768}));

    // The red ball moves: its box changes between frames, and its colour
    // arrives in RGBA order whatever the stream's byte order.
    auto first = g.grab(0);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ((*first)->bounds, (Rect{0, 0, 1280, 800}));
    RedArea a0;
    ASSERT_TRUE(qr::testsupport::waitUntil(
        [&] {
            auto f = g.grab(0);
            if (f) a0 = redArea(**f);
            return a0.count > 100;
        },
        10s))
        << "no red ball on display 0";
    ASSERT_TRUE(qr::testsupport::waitUntil(
        [&] {
            auto f = g.grab(0);
            return f && redArea(**f).box != a0.box;
        },
        10s))
        << "the ball did not move";
}

TEST(MutterGrabber, AStillScreenKeepsItsLastFrame) {
    GnomeDesktop d;
    GnomeDesktop::Options o;
    o.mover = false;
    ASSERT_TRUE(d.start(o)) << d.why();
    MutterGrabber g(optionsFor(d));
    auto s = g.session();
    ASSERT_TRUE(s);
    auto f1 = g.grab(0);
    ASSERT_TRUE(f1) << f1.error().text();
    for (int i = 0; i < 20; ++i) {
        auto f = g.grab(0);
        ASSERT_TRUE(f) << f.error().text();
        EXPECT_EQ((*f)->bounds, (Rect{0, 0, 1280, 800}));
    }
    EXPECT_EQ(g.session(), s) << "one session throughout";
    EXPECT_FALSE(s->ended());
}

TEST(MutterGrabber, CloseEndsTheSessionAndItsStream) {
    GnomeDesktop d;
    GnomeDesktop::Options o;
    o.mover = false;
    ASSERT_TRUE(d.start(o)) << d.why();
    MutterGrabber g(optionsFor(d));
    std::string streamPath;
    {
        auto s = g.session();
        ASSERT_TRUE(s);
        streamPath = s->monitors().at(0).streamPath;
    }
    const char* sc = "org.gnome.Mutter.ScreenCast";
    ASSERT_TRUE(hasBusProperty(d.busAddress(), sc, streamPath, "org.gnome.Mutter.ScreenCast.Stream",
                               "Parameters"))
        << "mutter's log:\n"
        << d.log("mutter") << "bus log:\n"
        << d.log("bus");
    g.close();
    EXPECT_TRUE(qr::testsupport::waitUntil(
        [&] {
            return !hasBusProperty(d.busAddress(), sc, streamPath,
                                   "org.gnome.Mutter.ScreenCast.Stream", "Parameters");
        },
        10s))
        << "mutter still has the stream";
    // A new session after the old one.
    auto again = g.grab(0);
    EXPECT_TRUE(again) << again.error().text();
}

TEST(MutterGrabber, ASessionNobodyAsksForIsClosedAndTheNextCallOpensOne) {
    GnomeDesktop d;
    GnomeDesktop::Options o;
    o.mover = false;
    ASSERT_TRUE(d.start(o)) << d.why();
    MutterOptions mo = optionsFor(d);
    mo.idleClose = 400ms;
    qr::testsupport::LogLines logs;
    MutterGrabber g(mo);
    std::string streamPath = g.session()->monitors().at(0).streamPath;
    const char* sc = "org.gnome.Mutter.ScreenCast";
    const char* stream = "org.gnome.Mutter.ScreenCast.Stream";
    ASSERT_TRUE(hasBusProperty(d.busAddress(), sc, streamPath, stream, "Parameters"));
    EXPECT_TRUE(logs.waitFor(
        [](const auto& lines) {
            return std::count(lines.begin(), lines.end(),
                              "wayland: mutter screen cast closed (idle)\n") > 0;
        },
        10s));
    EXPECT_TRUE(qr::testsupport::waitUntil(
        [&] { return !hasBusProperty(d.busAddress(), sc, streamPath, stream, "Parameters"); }, 10s))
        << "mutter still has the stream";
    auto again = g.grab(0);
    EXPECT_TRUE(again) << again.error().text();
}

TEST(MutterGrabber, TheCompositorKilledEndsTheStreamAndNextCallsFindNoDisplay) {
    GnomeDesktop d;
    ASSERT_TRUE(d.start()) << d.why();
    MutterGrabber g(optionsFor(d));
    auto s = g.session();
    ASSERT_TRUE(s);
    ASSERT_TRUE(g.grab(0));
    d.killCompositor();
    EXPECT_TRUE(qr::testsupport::waitUntil([&] { return s->ended(); }, 10s));
    EXPECT_FALSE(s->endReason().empty());
    s.reset();
    EXPECT_TRUE(qr::testsupport::waitUntil(
        [&] {
            auto f = g.grab(0);
            return !f && f.error().text() == kNoDisplaysText;
        },
        15s));
    EXPECT_EQ(g.numDisplays(), 0);
}

using qr::testsupport::EnvSet;

TEST(DesktopGrabber, HostingModeOnGnomeTakesMuttersScreenCastAndSaysSo) {
    GnomeDesktop d;
    GnomeDesktop::Options o;
    o.mover = false;
    ASSERT_TRUE(d.start(o)) << d.why();
    qr::testing::SessionBus plainBus;
    ASSERT_TRUE(plainBus.start());
    // (One-off mode on GNOME asks the portal: see portal_test.cc.)
    struct Row {
        AgentMode mode;
        bool onGnome;
        bool mutter;
        std::vector<const char*> lines;
    } rows[] = {
        {AgentMode::Hosting,
         true,
         true,
         {"wayland: hosting mode: screen and input through mutter's own remote desktop (no "
          "dialog)\n"}},
        {AgentMode::OneOff,
         false,
         false,
         {"wayland: the screen-cast portal did not start (no screen-cast portal on the session "
          "bus): screen through the screenshot portal, no input\n"}},
        {AgentMode::Hosting,
         false,
         false,
         {"wayland: mutter's remote desktop is not on the session bus: trying the portals\n",
          "wayland: the screen-cast portal did not start (no screen-cast portal on the session "
          "bus): screen through the screenshot portal, no input\n"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.lines.back());
        EnvSet env({{"DBUS_SESSION_BUS_ADDRESS", row.onGnome ? d.busAddress() : plainBus.address()},
                    {"WAYLAND_DISPLAY", d.waylandSocket()},
                    {"XDG_RUNTIME_DIR", d.runtimeDir()}});
        qr::testsupport::LogLines logs;
        auto g = makeDesktopGrabber(row.mode);
        EXPECT_EQ(dynamic_cast<MutterGrabber*>(g.get()) != nullptr, row.mutter);
        EXPECT_EQ(dynamic_cast<WaylandGrabber*>(g.get()) != nullptr, !row.mutter);
        for (const char* line : row.lines) EXPECT_TRUE(logs.has(line)) << line;
        if (row.mutter) {
            EXPECT_EQ(g->numDisplays(), 1);
        }
    }
}

TEST(PipeWireStream, ARefusedNodeOrGoneDaemonIsAnErrorNotAHang) {
    EXPECT_FALSE(connectPipeWire("/nonexistent/pipewire-0"));
    EXPECT_FALSE(connectPipeWire(""));
}

}  // namespace
