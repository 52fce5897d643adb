// The X11 grabber against real Xvfb servers started by the tests.
#include "capture/x11_grabber.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "desktop.h"

using namespace qr::capture;
using qr::testing::Desktop;
using qr::testing::showsPattern;
using qr::testing::Xvfb;

namespace {

constexpr uint32_t kSeed = 7;
const std::string kPatternAll = "pattern 0 0 3200 1080 7";
// Display 0 at +0+0 (1920x1080), display 1 at +1920+0 (1280x1024).
const std::string kSideBySide = "monitors 0 1920x1080+0+0 1280x1024+1920+0";

X11Grabber::Options on(const Desktop& d, X11Grabber::Shm shm = X11Grabber::Shm::Auto) {
    return X11Grabber::Options{d.server.name(), shm};
}

TEST(X11Grabber, TwoDisplaysCountAndBounds) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {kSideBySide}));
    X11Grabber s(on(d));
    EXPECT_EQ(s.numDisplays(), 2);
    EXPECT_EQ(s.bounds(0), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(s.bounds(1), (Rect{1920, 0, 3200, 1024}));
    // Out of range means display 0.
    EXPECT_EQ(s.bounds(5), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(s.bounds(2), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(s.bounds(-1), (Rect{0, 0, 1920, 1080}));
}

class GrabPaths : public ::testing::TestWithParam<X11Grabber::Shm> {};

TEST_P(GrabPaths, EachDisplayExactlyInRGBAWithOpaqueAlpha) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {kSideBySide, kPatternAll}));
    X11Grabber s(on(d, GetParam()));
    auto want =
        GetParam() == X11Grabber::Shm::Auto ? X11Grabber::Path::Shm : X11Grabber::Path::GetImage;

    auto g0 = s.grab(0);
    ASSERT_TRUE(g0) << g0.error().text();
    EXPECT_EQ((*g0)->bounds, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ((*g0)->stride, 1920 * 4);
    EXPECT_TRUE(showsPattern(**g0, 0, 0, kSeed));
    EXPECT_EQ(s.lastPath(), want);

    auto g1 = s.grab(1);
    ASSERT_TRUE(g1) << g1.error().text();
    EXPECT_EQ((*g1)->bounds, (Rect{0, 0, 1280, 1024}));
    EXPECT_TRUE(showsPattern(**g1, 1920, 0, kSeed));
    EXPECT_EQ(s.lastPath(), want);

    for (int64_t index : {int64_t(5), int64_t(-1), int64_t(2), INT64_MIN}) {
        auto g = s.grab(index);
        ASSERT_TRUE(g) << g.error().text();
        EXPECT_EQ((*g)->bounds, (Rect{0, 0, 1920, 1080})) << "index " << index;
        EXPECT_TRUE(showsPattern(**g, 0, 0, kSeed)) << "index " << index;
    }

    // A later drawing shows in the next grab (nothing is cached).
    ASSERT_EQ(d.helper.command("pattern 1920 0 1280 1024 8"), "");
    auto again = s.grab(1);
    ASSERT_TRUE(again);
    EXPECT_TRUE(showsPattern(**again, 1920, 0, 8));
}

INSTANTIATE_TEST_SUITE_P(ShmAndGetImage, GrabPaths,
                         ::testing::Values(X11Grabber::Shm::Auto, X11Grabber::Shm::Off));

// The primary right of the second display: the second's bounds are negative.
// The helper's first monitor takes the real output; Xinerama lists the
// primary first whatever the order of creation.
class LeftDisplay : public ::testing::TestWithParam<std::string> {};

TEST_P(LeftDisplay, HasNegativeBoundsAndGrabsItsOwnPixels) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {GetParam(), kPatternAll}));
    X11Grabber s(on(d));
    ASSERT_EQ(s.numDisplays(), 2);
    EXPECT_EQ(s.bounds(0), (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(s.bounds(1), (Rect{-1280, 0, 0, 1024}));
    auto g0 = s.grab(0);
    ASSERT_TRUE(g0) << g0.error().text();
    EXPECT_TRUE(showsPattern(**g0, 1280, 0, kSeed));
    auto g1 = s.grab(1);
    ASSERT_TRUE(g1) << g1.error().text();
    EXPECT_EQ((*g1)->bounds, (Rect{0, 0, 1280, 1024}));
    EXPECT_TRUE(showsPattern(**g1, 0, 0, kSeed));
}

INSTANTIATE_TEST_SUITE_P(Layouts, LeftDisplay,
                         ::testing::Values("monitors 0 1920x1080+1280+0 1280x1024+0+0",
                                           "monitors 1 1280x1024+0+0 1920x1080+1280+0"));

TEST(X11Grabber, SixteenBitScreenIsConvertedFromItsMasks) {
    Desktop d;
    ASSERT_TRUE(d.start({"1600x900x16", {}, false}, {"pattern 0 0 1600 900 7"}));
    X11Grabber s(on(d));
    EXPECT_EQ(s.numDisplays(), 1);
    auto g = s.grab(0);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_EQ((*g)->bounds, (Rect{0, 0, 1600, 900}));
    // 5 and 6 bits per channel: within half a step of 8 bits.
    EXPECT_TRUE(showsPattern(**g, 0, 0, kSeed, 4));
}

// SHM missing (extension off) and SHM refused (the server lives in another
// IPC namespace, as a remote one would): both fall back to XGetImage.
struct FallbackCase {
    const char* name;
    Xvfb::Options options;
};

class ShmFallback : public ::testing::TestWithParam<FallbackCase> {};

bool canUnshareIpc() {
    qr::testing::Subprocess p;
    if (!p.start({"unshare", "-i", "true"}, {})) return false;
    auto status = p.wait(std::chrono::seconds(10));
    return status && *status == 0;
}

TEST_P(ShmFallback, UsesXGetImageAndGivesTheSamePixels) {
    if (GetParam().options.ownIpcNamespace && !canUnshareIpc())
        GTEST_SKIP() << "unshare -i needs root here; the foreign-namespace case is not run";
    Desktop d;
    ASSERT_TRUE(d.start(GetParam().options, {kSideBySide, kPatternAll}));
    X11Grabber s(on(d));
    for (int round = 0; round < 2; ++round) {
        auto g = s.grab(1);
        ASSERT_TRUE(g) << g.error().text();
        EXPECT_TRUE(showsPattern(**g, 1920, 0, kSeed));
        EXPECT_EQ(s.lastPath(), X11Grabber::Path::GetImage);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ShmFallback,
    ::testing::Values(FallbackCase{"ExtensionOff",
                                   {"3200x1080x24", {"-extension", "MIT-SHM"}, false}},
                      FallbackCase{"ForeignIpcNamespace", {"3200x1080x24", {}, true}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(X11Grabber, ServerWithoutXineramaIsOneDisplay) {
    Desktop d;
    ASSERT_TRUE(
        d.start({"1024x768x24", {"-extension", "XINERAMA"}, false}, {"pattern 0 0 1024 768 7"}));
    X11Grabber s(on(d));
    EXPECT_EQ(s.numDisplays(), 1);
    EXPECT_EQ(s.bounds(0), (Rect{0, 0, 1024, 768}));
    auto g = s.grab(3);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_TRUE(showsPattern(**g, 0, 0, kSeed));
}

// A protocol error (a rectangle past the screen, as when a monitor shrank
// between the query and the capture) is the capture's error, not the end of
// the process; the connection goes on working.
TEST_P(GrabPaths, ProtocolErrorIsReturnedAndTheConnectionGoesOn) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {kSideBySide, kPatternAll}));
    X11Grabber s(on(d, GetParam()));
    ASSERT_TRUE(s.grab(0));
    auto bad = s.captureRoot(Rect{3000, 0, 3300, 100});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text().rfind("X error: BadMatch", 0), 0u) << bad.error().text();
    auto g = s.grab(1);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_TRUE(showsPattern(**g, 1920, 0, kSeed));
}

void expectNoDisplay(X11Grabber& s) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.numDisplays(), 0);
        EXPECT_EQ(s.bounds(0), Rect{});
        EXPECT_EQ(s.bounds(1), Rect{});
        auto g = s.grab(i);
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().text(),
                  "no active displays detected (screen-recording permission may be missing)");
    }
}

TEST(X11Grabber, NoServerGivesNoDisplays) {
    Desktop d;
    ASSERT_TRUE(d.start({"640x480x24", {}, false}, {}));
    d.server.kill();
    X11Grabber s(on(d));
    expectNoDisplay(s);
}

// The server dies while several threads capture: each call fails with an
// error (Xlib would have ended the process), the count is 0, and once a
// server is back on the display the same grabber works again.
TEST(X11Grabber, ServerKilledMidRunThenBack) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {kSideBySide, kPatternAll}));
    X11Grabber s(on(d));
    std::atomic<int> ok{0}, failed{0};
    std::atomic<bool> quit{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            while (!quit) {
                auto g = s.grab(t % 2);
                (g ? ok : failed)++;
                s.bounds(t);
            }
        });
    ASSERT_TRUE(qr::testing::eventually([&] { return ok >= 6; }));
    d.server.kill();
    int failedAtKill = failed;
    ASSERT_TRUE(qr::testing::eventually([&] { return failed >= failedAtKill + 6; }));
    quit = true;
    threads.clear();
    expectNoDisplay(s);

    ASSERT_TRUE(d.server.restart());
    d.helper.stop();
    ASSERT_TRUE(d.connect({kSideBySide, "pattern 0 0 3200 1080 9"}));
    EXPECT_EQ(s.numDisplays(), 2);
    auto g = s.grab(1);
    ASSERT_TRUE(g) << g.error().text();
    EXPECT_TRUE(showsPattern(**g, 1920, 0, 9));
    EXPECT_EQ(s.lastPath(), X11Grabber::Path::Shm);
}

TEST(X11Grabber, ConcurrentCallersEachGetTheirDisplay) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {kSideBySide, kPatternAll}));
    X11Grabber s(on(d));
    std::atomic<int> wrong{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < 8; ++i) {
                    int64_t display = (t + i) % 2;
                    auto g = s.grab(display);
                    if (!g || !showsPattern(**g, display ? 1920 : 0, 0, kSeed)) ++wrong;
                    if (s.bounds(1) != Rect{1920, 0, 3200, 1024}) ++wrong;
                    if (s.numDisplays() != 2) ++wrong;
                }
            });
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
