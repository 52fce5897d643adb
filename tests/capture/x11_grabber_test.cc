// The X11 grabber against real Xvfb servers started by the tests.
#include "capture/x11_grabber.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <thread>

#include "shows_pattern.h"
#include "support/desktop.h"
#include "support/watched.h"

using namespace qr::capture;
using qr::testing::showsPattern;
using qr::testsupport::Desktop;
using qr::testsupport::Xvfb;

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

// grab()'s RGBA frame and a view grabView() lent hold the same colours.
void expectSameColours(const Frame& rgba, const PixelView& got) {
    ASSERT_EQ(got.width, rgba.width());
    ASSERT_EQ(got.height, rgba.height());
    const bool swapped = got.order == Channels::BGRX;
    for (int64_t y = 0; y < got.height; ++y) {
        const uint8_t* a = rgba.row(y);
        const uint8_t* b = got.row(y);
        for (int64_t x = 0; x < got.width; ++x, a += 4, b += 4) {
            ASSERT_EQ(b[swapped ? 2 : 0], a[0]) << x << "," << y;
            ASSERT_EQ(b[1], a[1]) << x << "," << y;
            ASSERT_EQ(b[swapped ? 0 : 2], a[2]) << x << "," << y;
        }
    }
}

// Through shared memory the view is the segment itself, in the screen's
// order, the same storage grab after grab; through XGetImage a converted
// frame. Either way the colours of grab().
TEST_P(GrabPaths, GrabViewLendsTheScreensPixels) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {kSideBySide, kPatternAll}));
    X11Grabber s(on(d, GetParam()));
    const bool shm = GetParam() == X11Grabber::Shm::Auto;
    const uint8_t* storage = nullptr;
    for (int64_t display : {int64_t(0), int64_t(1), int64_t(7), int64_t(0)}) {
        SCOPED_TRACE(display);
        auto rgba = s.grab(display);
        ASSERT_TRUE(rgba) << rgba.error().text();
        int calls = 0;
        ASSERT_FALSE(s.grabView(display, [&](const PixelView& v) {
            ++calls;
            EXPECT_EQ(v.order, shm ? Channels::BGRX : Channels::RGBA);
            if (shm && display == 0) {
                if (storage) {
                    EXPECT_EQ(v.data, storage);
                }
                storage = v.data;
            }
            expectSameColours(**rgba, v);
        }));
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(s.lastPath(), shm ? X11Grabber::Path::Shm : X11Grabber::Path::GetImage);
    }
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

// A screen in another layout is converted for the view as for grab().
TEST(X11Grabber, SixteenBitScreenIsViewedAsRgba) {
    Desktop d;
    ASSERT_TRUE(d.start({"1600x900x16", {}, false}, {"pattern 0 0 1600 900 7"}));
    X11Grabber s(on(d));
    auto rgba = s.grab(0);
    ASSERT_TRUE(rgba) << rgba.error().text();
    int calls = 0;
    ASSERT_FALSE(s.grabView(0, [&](const PixelView& v) {
        ++calls;
        EXPECT_EQ(v.order, Channels::RGBA);
        expectSameColours(**rgba, v);
    }));
    EXPECT_EQ(calls, 1);
}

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
    qr::testsupport::Child::Options o;
    o.searchPath = true;
    o.out = qr::testsupport::Stream::Inherit;
    o.err = qr::testsupport::Stream::Null;
    qr::testsupport::Child p({"unshare", "-i", "true"}, o);
    if (!p.started()) return false;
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
        bool used = false;
        qr::Error viewed = s.grabView(i, [&](const PixelView&) { used = true; });
        EXPECT_EQ(viewed.text(), g.error().text());
        EXPECT_FALSE(used);
    }
}

TEST(X11Grabber, NoServerGivesNoDisplays) {
    // A display number no test server takes (they start from 0, or between
    // 3000 and 23000): a killed server's number could be another test's
    // server a moment later.
    X11Grabber s(X11Grabber::Options{":29500", X11Grabber::Shm::Auto});
    expectNoDisplay(s);
}

// The server dies while several threads capture: each call fails with an
// error (Xlib would have ended the process), the count is 0, and once a
// server is back on the display the same grabber works again.
TEST(X11Grabber, ServerKilledMidRunThenBack) {
    // A write to the dead server's socket raises SIGPIPE; the agent ignores
    // it (its main), and so does this test, which kills the server.
    std::signal(SIGPIPE, SIG_IGN);
    Desktop d;
    ASSERT_TRUE(d.startHigh({}, {kSideBySide, kPatternAll}));
    X11Grabber s(on(d));
    qr::testsupport::Watched<int> ok, failed;
    std::atomic<bool> quit{false};
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            while (!quit) {
                auto g = s.grab(t % 2);
                (g ? ok : failed).update([](int& n) { ++n; });
                s.bounds(t);
            }
        });
    ASSERT_TRUE(ok.waitFor([](int n) { return n >= 6; }, std::chrono::seconds(30)));
    d.server.kill();
    int failedAtKill = failed.get();
    ASSERT_TRUE(
        failed.waitFor([&](int n) { return n >= failedAtKill + 6; }, std::chrono::seconds(30)));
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

// A stand-in X server that completes the connection setup (one 640x480
// TrueColor screen) and then hangs up, so that the server is gone while
// XOpenDisplay makes its first requests, before a connection's own exit
// handler can be installed. It listens on the abstract socket of display
// :<number>, holding that display's lock file as X servers do.
class HangUpServer {
  public:
    HangUpServer() {
        for (int n = 350; n < 450 && fd_ < 0; ++n) {
            std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            int lockFd = ::open(lock.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
            if (lockFd < 0) continue;
            ::close(lockFd);
            int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
            std::memcpy(addr.sun_path + 1, path.data(), path.size());  // abstract
            socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + path.size());
            if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd, 8) == 0) {
                fd_ = fd;
                lock_ = lock;
                name_ = ":" + std::to_string(n);
            } else {
                ::close(fd);
                std::filesystem::remove(lock);
            }
        }
    }
    ~HangUpServer() {
        if (fd_ >= 0) ::close(fd_);
        if (!lock_.empty()) std::filesystem::remove(lock_);
    }
    HangUpServer(const HangUpServer&) = delete;
    HangUpServer& operator=(const HangUpServer&) = delete;

    const std::string& name() const { return name_; }

    // Serves `count` connections, each with a deadline; the number served.
    int serve(int count) {
        int served = 0;
        for (int i = 0; i < count; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) break;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            if (answerSetup(c)) ++served;
            ::close(c);  // the hang-up
        }
        return served;
    }

  private:
    static bool readAll(int fd, uint8_t* p, size_t n) {
        while (n > 0) {
            ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }

    static bool answerSetup(int c) {
        uint8_t prefix[12];
        if (!readAll(c, prefix, sizeof prefix) || prefix[0] != 'l') return false;
        auto pad4 = [](size_t n) { return (n + 3) & ~size_t{3}; };
        size_t auth = pad4(prefix[6] | prefix[7] << 8) + pad4(prefix[8] | prefix[9] << 8);
        std::vector<uint8_t> rest(auth);
        if (!readAll(c, rest.data(), rest.size())) return false;

        std::vector<uint8_t> out;
        auto u8 = [&](uint32_t v) { out.push_back(uint8_t(v)); };
        auto u16 = [&](uint32_t v) { u8(v & 0xff), u8(v >> 8 & 0xff); };
        auto u32 = [&](uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
        u8(1), u8(0), u16(11), u16(0), u16(29);            // success, 11.0, 116 bytes follow
        u32(0), u32(0x00200000), u32(0x001fffff), u32(0);  // release, resource ids, motion
        u16(4), u16(65535), u8(1), u8(1);  // vendor length, request size, 1 root, 1 format
        u8(0), u8(0), u8(32), u8(32), u8(8), u8(255), u32(0);
        for (char ch : std::string("fake")) u8(uint8_t(ch));
        u8(24), u8(32), u8(32), u8(0), u32(0);                 // format: depth 24, 32 bpp
        u32(0x100), u32(0x20), u32(0xffffff), u32(0), u32(0);  // root, colormap, pixels, mask
        u16(640), u16(480), u16(170), u16(127), u16(1), u16(1);
        u32(0x21), u8(0), u8(0), u8(24), u8(1);  // root visual, depth 24, one depth
        u8(24), u8(0), u16(1), u32(0);           // depth 24 with one visual
        u32(0x21), u8(4), u8(8), u16(256), u32(0xff0000), u32(0xff00), u32(0xff), u32(0);
        return write(c, out.data(), out.size()) == ssize_t(out.size());
    }

    int fd_ = -1;
    std::string lock_;
    std::string name_;
};

size_t openFds() {
    return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                std::filesystem::directory_iterator{}));
}

// Xlib's default exit handler would end the process when the server goes away
// while the connection is being set up; the grabber sees no display instead,
// and keeps no descriptor of the abandoned connection.
TEST(X11Grabber, ServerGoneDuringConnectionSetupGivesNoDisplays) {
    HangUpServer server;
    ASSERT_FALSE(server.name().empty()) << "no free display number";
    constexpr int kCalls = 3;
    std::atomic<int> served{0};
    std::jthread serving([&] { served = server.serve(kCalls); });
    X11Grabber s(X11Grabber::Options{server.name(), X11Grabber::Shm::Auto});
    EXPECT_EQ(s.numDisplays(), 0);  // the first open: Xlib opens descriptors of its own once
    size_t fds = openFds();
    for (int i = 1; i < kCalls; ++i) EXPECT_EQ(s.numDisplays(), 0);
    serving.join();
    EXPECT_EQ(served.load(), kCalls);
    EXPECT_EQ(openFds(), fds);
}

}  // namespace
