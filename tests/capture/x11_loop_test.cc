// The JPEG frame loop over the real X11 grabber and a fake channel.
#include <gtest/gtest.h>

#include <atomic>

#include "capture/jpeg_loop.h"
#include "capture/x11_grabber.h"
#include "jpeg_inspect.h"
#include "loop_harness.h"
#include "support/desktop.h"
#include "support/fake_channel.h"

using namespace qr::capture;
using namespace std::chrono_literals;
using qr::testing::LogLines;
using qr::testing::LoopRun;
using qr::testsupport::Desktop;
using qr::testsupport::FakeChannel;

namespace {

struct Seen {
    int width = 0, height = 0;
    int r = 0, g = 0, b = 0;  // decoded centre pixel
};

Seen look(const std::string& m) {
    auto p = reinterpret_cast<const uint8_t*>(m.data());
    auto info = qr::testing::inspectJpeg(p, m.size());
    EXPECT_TRUE(info.startsWithSOI && info.endsWithEOI);
    EXPECT_EQ(info.components, 3);
    EXPECT_EQ(info.sampling[0][0], 2);
    EXPECT_EQ(info.sampling[0][1], 2);
    EXPECT_EQ(info.sampling[1][0], 1);
    EXPECT_EQ(info.sampling[2][1], 1);
    for (uint8_t mk : info.markers) EXPECT_FALSE(mk >= 0xE0 && mk <= 0xEF) << "APPn segment";
    auto img = qr::testing::decodeJpeg(p, m.size());
    EXPECT_EQ(img.error, "");
    if (!img.error.empty()) return {};
    const uint8_t* c = img.at(img.width / 2, img.height / 2);
    return Seen{img.width, img.height, c[0], c[1], c[2]};
}

// Display 0 (1920x1080, red) is sent as 1600x900; after a switch to display 1
// (1280x1024, blue) the images are 1280x1024.
TEST(X11JpegLoop, DisplaySwitchChangesTheImages) {
    Desktop d;
    ASSERT_TRUE(d.start({}, {"monitors 0 1920x1080+0+0 1280x1024+1920+0",
                             "fill 0 0 1920 1080 E01414", "fill 1920 0 1280 1024 1414E0"}));
    X11Grabber grabber(X11Grabber::Options{d.server.name(), X11Grabber::Shm::Auto});
    FakeChannel ch;
    std::atomic<int64_t> display{0};
    LogLines log;
    LoopRun run(
        grabber, [&] { return display.load(); }, JpegLoopSettings{1600, 55, 5ms}, ch);
    ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 2; }));
    display = 1;
    size_t switchedAt = ch.sent().size();
    ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= switchedAt + 3; }));
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));

    auto msgs = ch.sent();
    Seen first = look(msgs[0]);
    EXPECT_EQ(first.width, 1600);
    EXPECT_EQ(first.height, 900);
    EXPECT_NEAR(first.r, 0xE0, 6);
    EXPECT_NEAR(first.g, 0x14, 6);
    EXPECT_NEAR(first.b, 0x14, 6);
    for (size_t i = switchedAt + 1; i < msgs.size(); ++i) {
        Seen s = look(msgs[i]);
        EXPECT_EQ(s.width, 1280);
        EXPECT_EQ(s.height, 1024);
        EXPECT_NEAR(s.r, 0x14, 6);
        EXPECT_NEAR(s.b, 0xE0, 6);
    }
    EXPECT_TRUE(log.lines().empty());
}

// No display server at all: "grab: ..." at every tick, nothing sent, the loop
// goes on until stopped.
TEST(X11JpegLoop, NoDisplayServerLogsAtEveryTick) {
    // A display number no test server takes (they start from 0, or between
    // 3000 and 23000): a killed server's number could be another test's
    // server a moment later.
    X11Grabber grabber(X11Grabber::Options{":29500", X11Grabber::Shm::Auto});
    FakeChannel ch;
    LogLines log;
    LoopRun run(
        grabber, [] { return 0; }, JpegLoopSettings{1600, 55, 2ms}, ch);
    ASSERT_TRUE(log.waitFor([](const LogLines::Lines& l) { return l.size() >= 5; }, 30s));
    EXPECT_FALSE(run.ended());
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(ch.sendCalls(), 0);
    auto lines = log.lines();
    for (const auto& l : lines)
        EXPECT_EQ(
            l, "grab: no active displays detected (screen-recording permission may be missing)\n");
    // One look at the channel per tick, one log line per tick.
    EXPECT_EQ(ch.stateCalls(), int(lines.size()));
}

}  // namespace
