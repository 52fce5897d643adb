// The Wayland grabber against Debian's Weston and the fake portal on a
// private session bus.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

#include "capture/desktop_grabber.h"
#include "capture/wayland_grabber.h"
#include "capture/wayland_outputs.h"
#include "shows_pattern.h"
#include "support/xvfb.h"
#include "wayland_desktop.h"

using namespace qr::capture;
using namespace std::chrono_literals;
using qr::testing::FakePortal;
using qr::testing::SessionBus;
using qr::testing::showsPattern;
using qr::testing::TempDir;
using qr::testing::Weston;

namespace {

constexpr unsigned kSeed = 11;

struct WaylandDesktop {
    SessionBus bus;
    TempDir shots{"qr-capture"};
    FakePortal portal;
    Weston weston;

    WaylandGrabber grabber(std::chrono::milliseconds timeout = 10s) const {
        return WaylandGrabber(
            WaylandGrabber::Options{weston.socket(), PortalOptions{bus.address(), timeout}});
    }
};

::testing::AssertionResult startPortal(WaylandDesktop& d, int w, int h,
                                       const std::string& mode = "ok") {
    if (!d.bus.start()) return ::testing::AssertionFailure() << "dbus-daemon did not start";
    if (!d.portal.start(d.bus.address(), d.shots.path(), w, h, kSeed, mode))
        return ::testing::AssertionFailure() << "fake portal did not start";
    return ::testing::AssertionSuccess();
}

TEST(WaylandGrabber, OneHeadlessOutputIsDisplayZero) {
    WaylandDesktop d;
    ASSERT_TRUE(startPortal(d, 1600, 900));
    ASSERT_TRUE(
        d.weston.start({"--backend=headless-backend.so", "--width=1600", "--height=900"}, 1));
    auto g = d.grabber();
    EXPECT_EQ(g.numDisplays(), 1);
    EXPECT_EQ(g.bounds(0), (Rect{0, 0, 1600, 900}));
    EXPECT_EQ(g.bounds(4), (Rect{0, 0, 1600, 900}));
    auto shot = g.grab(0);
    ASSERT_TRUE(shot) << shot.error().text();
    EXPECT_EQ((*shot)->bounds, (Rect{0, 0, 1600, 900}));
    EXPECT_TRUE(showsPattern(**shot, 0, 0, kSeed)) << "PNG read in RGBA order, made opaque";
    // A non-interactive request, and the file is gone afterwards.
    auto req = d.portal.nextRequest();
    ASSERT_TRUE(req);
    EXPECT_EQ(req->rfind("request interactive=0 token=", 0), 0u) << *req;
    EXPECT_TRUE(d.shots.entries().empty());
}

// Two outputs side by side (Weston nested in an Xvfb): each display is its
// own part of the one desktop screenshot.
TEST(WaylandGrabber, TwoOutputsAreCroppedFromTheDesktop) {
    qr::testsupport::Xvfb x;
    ASSERT_TRUE(x.start({"1700x700x24", {}, false}));
    WaylandDesktop d;
    ASSERT_TRUE(startPortal(d, 1600, 600));
    ASSERT_TRUE(d.weston.start({"--backend=x11-backend.so", "--use-pixman", "--output-count=2",
                                "--width=800", "--height=600"},
                               2, x.name()));
    auto g = d.grabber();
    ASSERT_EQ(g.numDisplays(), 2);
    EXPECT_EQ(g.bounds(0), (Rect{0, 0, 800, 600}));
    EXPECT_EQ(g.bounds(1), (Rect{800, 0, 1600, 600}));
    auto one = g.grab(1);
    ASSERT_TRUE(one) << one.error().text();
    EXPECT_EQ((*one)->bounds, (Rect{0, 0, 800, 600}));
    EXPECT_TRUE(showsPattern(**one, 800, 0, kSeed));
    for (int64_t index : {int64_t(0), int64_t(5), int64_t(-1)}) {
        auto zero = g.grab(index);
        ASSERT_TRUE(zero) << zero.error().text();
        EXPECT_TRUE(showsPattern(**zero, 0, 0, kSeed)) << "index " << index;
    }
    EXPECT_TRUE(d.shots.entries().empty());
}

// A scaled output (800x450 logical, 1600x900 device pixels): the bounds are
// xdg-output's logical size, not wl_output's mode; the portal's image is in
// device pixels and the crop maps one onto the other.
TEST(WaylandGrabber, ScaledOutputHasLogicalBounds) {
    WaylandDesktop d;
    ASSERT_TRUE(startPortal(d, 1600, 900));
    ASSERT_TRUE(d.weston.start(
        {"--backend=headless-backend.so", "--width=800", "--height=450", "--scale=2"}, 1));
    auto g = d.grabber();
    EXPECT_EQ(g.bounds(0), (Rect{0, 0, 800, 450}));
    auto shot = g.grab(0);
    ASSERT_TRUE(shot) << shot.error().text();
    EXPECT_EQ((*shot)->bounds, (Rect{0, 0, 1600, 900}));
    EXPECT_TRUE(showsPattern(**shot, 0, 0, kSeed));
}

TEST(WaylandGrabber, CompositorWithoutOutputsHasNoDisplays) {
    WaylandDesktop d;
    ASSERT_TRUE(startPortal(d, 64, 64));
    ASSERT_TRUE(d.weston.start({"--backend=headless-backend.so", "--no-outputs"}, 0));
    auto g = d.grabber();
    EXPECT_EQ(g.numDisplays(), 0);
    EXPECT_EQ(g.bounds(0), Rect{});
    auto shot = g.grab(0);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().text(), kNoDisplaysText);
}

// A compositor that cannot be reached has no displays, even with a portal
// that would answer: the socket named in the options, or WAYLAND_DISPLAY
// naming a socket that is not there (the desktop grabber of the program).
TEST(WaylandGrabber, NoCompositorMeansNoDisplays) {
    WaylandDesktop d;
    ASSERT_TRUE(startPortal(d, 640, 480));
    struct Case {
        const char* name;
        std::function<std::unique_ptr<Grabber>()> make;
    };
    const Case cases[] = {
        {"socket_path",
         [&] {
             return std::make_unique<WaylandGrabber>(WaylandGrabber::Options{
                 d.shots.path() + "/no-such-socket", PortalOptions{d.bus.address(), 10s}});
         }},
        {"wayland_nope",
         [&] {
             setenv("XDG_RUNTIME_DIR", d.shots.path().c_str(), 1);
             setenv("WAYLAND_DISPLAY", "wayland-nope", 1);
             return makeDesktopGrabber();
         }},
    };
    for (const auto& c : cases) {
        auto g = c.make();
        EXPECT_EQ(g->numDisplays(), 0) << c.name;
        EXPECT_EQ(g->bounds(0), Rect{}) << c.name;
        auto shot = g->grab(3);
        ASSERT_FALSE(shot) << c.name;
        EXPECT_EQ(shot.error().text(), kNoDisplaysText) << c.name;
        EXPECT_FALSE(d.portal.nextRequest(50ms)) << c.name << ": no screenshot was asked for";
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_RUNTIME_DIR");
}

struct PortalFailure {
    const char* name;
    const char* mode;  // "" = no portal on the bus
    const char* text;
};

class PortalFailures : public ::testing::TestWithParam<PortalFailure> {};

TEST_P(PortalFailures, AreTheGrabsError) {
    WaylandDesktop d;
    if (*GetParam().mode) {
        ASSERT_TRUE(startPortal(d, 64, 64, GetParam().mode));
    } else {
        ASSERT_TRUE(d.bus.start());
    }
    ASSERT_TRUE(d.weston.start({"--backend=headless-backend.so", "--width=64", "--height=64"}, 1));
    auto g = d.grabber(300ms);
    auto shot = g.grab(0);
    ASSERT_FALSE(shot);
    EXPECT_EQ(shot.error().text().rfind(GetParam().text, 0), 0u) << shot.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Portal, PortalFailures,
    ::testing::Values(
        PortalFailure{"Cancelled", "cancel", "capture display 0: screenshot portal: cancelled"},
        PortalFailure{"NoAnswer", "silent",
                      "capture display 0: screenshot portal: no answer within 300 ms"},
        PortalFailure{"NoPortal", "", "capture display 0: screenshot portal: "}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CropDesktop, OutputsLeftOfTheFirstAndScaledImages) {
    // The desktop spans x -800..800; the image is twice the logical size.
    auto shot = makeFrame(3200, 1200);
    for (int64_t y = 0; y < 1200; ++y)
        for (int64_t x = 0; x < 3200; ++x) {
            auto c = qr::testsupport::patternPixel(x, y, 3);
            uint8_t* p = shot->row(y) + x * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = 255;
        }
    std::vector<Rect> outputs = {{0, 0, 800, 600}, {-800, 0, 0, 600}};
    auto right = cropDesktop(*shot, outputs, outputs[0]);
    ASSERT_TRUE(right);
    EXPECT_EQ((*right)->bounds, (Rect{0, 0, 1600, 1200}));
    EXPECT_TRUE(showsPattern(**right, 1600, 0, 3));
    auto left = cropDesktop(*shot, outputs, outputs[1]);
    ASSERT_TRUE(left);
    EXPECT_TRUE(showsPattern(**left, 0, 0, 3));
}

TEST(DesktopGrabber, SessionKindFromTheEnvironment) {
    struct Case {
        const char* wayland;
        const char* type;
        SessionKind want;
    };
    const Case cases[] = {
        {nullptr, nullptr, SessionKind::X11},      {"wayland-0", nullptr, SessionKind::Wayland},
        {"", nullptr, SessionKind::X11},           {nullptr, "wayland", SessionKind::Wayland},
        {nullptr, "x11", SessionKind::X11},        {nullptr, "Wayland", SessionKind::X11},
        {"wayland-1", "x11", SessionKind::Wayland}};
    for (const auto& c : cases) {
        c.wayland ? setenv("WAYLAND_DISPLAY", c.wayland, 1) : unsetenv("WAYLAND_DISPLAY");
        c.type ? setenv("XDG_SESSION_TYPE", c.type, 1) : unsetenv("XDG_SESSION_TYPE");
        EXPECT_EQ(sessionKind(), c.want)
            << (c.wayland ? c.wayland : "-") << " " << (c.type ? c.type : "-");
        auto g = makeDesktopGrabber();
        EXPECT_EQ(dynamic_cast<WaylandGrabber*>(g.get()) != nullptr,
                  c.want == SessionKind::Wayland);
    }
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("XDG_SESSION_TYPE");
}

}  // namespace
