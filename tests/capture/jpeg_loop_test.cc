#include "capture/jpeg_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <thread>

#include "base/log.h"
#include "capture/jpeg.h"
#include "jpeg_inspect.h"
#include "loop_harness.h"
#include "support/fake_channel.h"

using namespace qr::capture;
using namespace std::chrono_literals;
using qr::rtc::ChannelState;
using qr::testing::LogLines;
using qr::testing::LoopRun;
using qr::testsupport::FakeChannel;

namespace {

// A grabber whose displays are solid frames of given sizes and colours, or
// whose grabs fail with a given text.
class FakeGrabber : public Grabber {
  public:
    struct Display {
        int64_t w, h;
        uint8_t r, g, b;
        bool noise = false;
    };
    explicit FakeGrabber(std::vector<Display> d = {}) : displays(std::move(d)) {}
    std::vector<Display> displays;
    std::string failure;  // non-empty: every grab fails with it

    Rect bounds(int64_t) override { return Rect{}; }
    int64_t numDisplays() override { return int64_t(displays.size()); }
    qr::Result<FramePtr> grab(int64_t display) override {
        ++grabs;
        lastIndex = display;
        if (!failure.empty()) return qr::Error(failure);
        const Display& d =
            displays[size_t(display < 0 || display >= int64_t(displays.size()) ? 0 : display)];
        auto f = makeFrame(d.w, d.h);
        std::mt19937 rng(5);
        for (int64_t i = 0; i < d.w * d.h; ++i) {
            uint8_t* p = f->pix.data() + i * 4;
            if (d.noise) {
                p[0] = uint8_t(rng());
                p[1] = uint8_t(rng());
                p[2] = uint8_t(rng());
            } else {
                p[0] = d.r;
                p[1] = d.g;
                p[2] = d.b;
            }
            p[3] = 255;
        }
        return FramePtr(std::move(f));
    }
    std::atomic<int> grabs{0};
    std::atomic<int64_t> lastIndex{-100};
};

JpegLoopSettings fast(int64_t maxWidth = 1600, int64_t quality = 55) {
    return JpegLoopSettings{maxWidth, quality, std::chrono::milliseconds(2)};
}

TEST(JpegLoop, SendsOneJpegImagePerTickFittedToTheWidthCap) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{1920, 1080, 250, 10, 10}});
    FakeChannel ch;
    LogLines log;
    {
        LoopRun run(
            g, [] { return 0; }, fast(), ch);
        ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 3; }));
        run.stop();
        ASSERT_TRUE(run.endsWithin(10s));
    }
    for (const auto& m : ch.sent()) {
        auto p = reinterpret_cast<const uint8_t*>(m.data());
        auto info = qr::testing::inspectJpeg(p, m.size());
        EXPECT_TRUE(info.startsWithSOI && info.endsWithEOI) << "exactly one image per message";
        EXPECT_EQ(info.width, 1600);
        EXPECT_EQ(info.height, 900);
        auto img = qr::testing::decodeJpeg(p, m.size());
        ASSERT_EQ(img.error, "");
        EXPECT_NEAR(img.at(800, 450)[0], 250, 4);
        EXPECT_NEAR(img.at(800, 450)[1], 10, 4);
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(JpegLoop, StopRaisedBeforeTheFirstTickEndsWithoutTouchingTheChannel) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{64, 64, 0, 0, 0}});
    FakeChannel ch;
    auto stop = qr::StopSignal::make();
    stop->raise();
    captureLoopJPEG(
        g, [] { return 0; }, fast(), *stop, ch);
    EXPECT_EQ(ch.stateCalls(), 0);
    EXPECT_EQ(g.grabs.load(), 0);
}

class NotOpen : public ::testing::TestWithParam<ChannelState> {};

TEST_P(NotOpen, EndsAtTheFirstTickWithoutALogLine) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{64, 64, 0, 0, 0}});
    FakeChannel ch;
    ch.state = GetParam();
    LogLines log;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(ch.stateCalls(), 1);
    EXPECT_EQ(g.grabs.load(), 0);
    EXPECT_TRUE(log.lines().empty());
}

INSTANTIATE_TEST_SUITE_P(States, NotOpen,
                         ::testing::Values(ChannelState::Connecting, ChannelState::Closing,
                                           ChannelState::Closed));

TEST(JpegLoop, ChannelClosingWhileRunningEndsTheLoop) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{64, 64, 0, 0, 0}});
    FakeChannel ch;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 1; }));
    ch.state = ChannelState::Closed;
    EXPECT_TRUE(run.endsWithin(10s));
}

struct PressureCase {
    uint64_t buffered;
    bool sends;
};

class BackPressure : public ::testing::TestWithParam<PressureCase> {};

TEST_P(BackPressure, TestedBeforeAnyGrab) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{64, 64, 1, 2, 3}});
    FakeChannel ch;
    ch.buffered = GetParam().buffered;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    if (GetParam().sends) {
        ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 2; }));
    } else {
        // Several ticks go by: each looks at the buffered amount, none grabs.
        ASSERT_TRUE(ch.waitFor([&] { return ch.bufferedCalls() >= 5; }));
        EXPECT_EQ(g.grabs.load(), 0);
        EXPECT_EQ(ch.sendCalls(), 0);
        EXPECT_FALSE(run.ended());
        // Once it drains, frames go again.
        ch.buffered = 0;
        ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 1; }));
    }
}

INSTANTIATE_TEST_SUITE_P(OneMiB, BackPressure,
                         ::testing::Values(PressureCase{0, true}, PressureCase{1'048'576, true},
                                           PressureCase{1'048'577, false},
                                           PressureCase{50'000'000, false}));

TEST(JpegLoop, SendFailureIsLoggedAndEndsTheLoop) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{64, 64, 1, 2, 3}});
    FakeChannel ch;
    ch.sendError = "sctp: stream reset";
    LogLines log;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(ch.sendCalls(), 1);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"send frame: sctp: stream reset\n"});
}

TEST(JpegLoop, GrabFailureIsLoggedAtEveryTickAndTheLoopGoesOn) {
    FakeGrabber g;
    g.failure = kNoDisplaysText;
    FakeChannel ch;
    LogLines log;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    ASSERT_TRUE(ch.waitFor([&] { return g.grabs.load() >= 4; }));
    EXPECT_FALSE(run.ended());
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(ch.sendCalls(), 0);
    auto lines = log.lines();
    EXPECT_GE(lines.size(), 4u);
    for (const auto& l : lines)
        EXPECT_EQ(
            l, "grab: no active displays detected (screen-recording permission may be missing)\n");
    EXPECT_EQ(int(lines.size()), g.grabs.load());
}

TEST(JpegLoop, EncodeFailureSkipsTheTickSilently) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{
        {65600, 1, 9, 9, 9}});  // wider than JPEG can hold; no width cap
    FakeChannel ch;
    LogLines log;
    LoopRun run(
        g, [] { return 0; }, fast(0), ch);
    ASSERT_TRUE(ch.waitFor([&] { return g.grabs.load() >= 3; }));
    EXPECT_FALSE(run.ended());
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(ch.sendCalls(), 0);
    EXPECT_TRUE(log.lines().empty());
}

TEST(JpegLoop, ReadsTheCurrentDisplayAtEveryTick) {
    FakeGrabber g(
        std::vector<FakeGrabber::Display>{{1920, 1080, 255, 0, 0}, {1280, 1024, 0, 0, 255}});
    FakeChannel ch;
    std::atomic<int64_t> display{0};
    LoopRun run(
        g, [&] { return display.load(); }, fast(), ch);
    ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 2; }));
    display = 1;
    size_t switchedAt = ch.sent().size();
    ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= switchedAt + 3; }));
    display = 7;  // out of range: the grabber shows display 0, the index is passed as stored
    ASSERT_TRUE(ch.waitFor([&] { return g.lastIndex.load() == 7; }));
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    auto msgs = ch.sent();
    auto sizeOf = [](const std::string& m) {
        auto i = qr::testing::inspectJpeg(reinterpret_cast<const uint8_t*>(m.data()), m.size());
        return std::pair(i.width, i.height);
    };
    EXPECT_EQ(sizeOf(msgs[0]), std::pair(1600, 900));
    // The message being made at the switch may show either display; later ones show display 1.
    EXPECT_EQ(sizeOf(msgs[switchedAt + 1]), std::pair(1280, 1024));
    EXPECT_EQ(sizeOf(msgs[switchedAt + 2]), std::pair(1280, 1024));
}

// A frame over the channel's message limit is encoded again at lower quality;
// one warning per loop; a frame that never fits costs the tick and nothing else.
TEST(JpegLoop, OversizedFramesLowerTheQualityUntilTheyFit) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{320, 240, 0, 0, 0, true}});
    // Find the sizes at q55 and q13 (55 -> 27 -> 13) of this frame.
    auto frame = *g.grab(0);
    JpegEncoder enc;
    std::vector<uint8_t> buf;
    ASSERT_FALSE(enc.encode(*frame, 55, buf));
    size_t at55 = buf.size();
    ASSERT_FALSE(enc.encode(*frame, 13, buf));
    size_t at13 = buf.size();
    ASSERT_LT(at13, at55);

    FakeChannel ch;
    ch.maxSize = at13;
    LogLines log;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 3; }));
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    for (const auto& m : ch.sent()) {
        EXPECT_EQ(m.size(), at13);
        auto info = qr::testing::inspectJpeg(reinterpret_cast<const uint8_t*>(m.data()), m.size());
        ASSERT_EQ(info.quantTables.size(), 2u);
        EXPECT_EQ(info.quantTables[0], qr::testing::expectedQuantTable(13, false));
    }
    EXPECT_EQ(
        log.lines(),
        std::vector<std::string>{fmt::format(
            "warning: frame {} bytes over max message size {}, lowering quality\n", at55, at13)});
}

TEST(JpegLoop, FrameThatNeverFitsSkipsTheTick) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{320, 240, 0, 0, 0, true}});
    FakeChannel ch;
    ch.maxSize = 600;  // not even the headers fit
    LogLines log;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    ASSERT_TRUE(ch.waitFor([&] { return g.grabs.load() >= 3; }));
    EXPECT_FALSE(run.ended());
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(ch.sendCalls(), 0);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("warning: frame ", 0), 0u);
    EXPECT_NE(lines[0].find(" bytes over max message size 600, lowering quality\n"),
              std::string::npos);
}

TEST(JpegLoop, NoLimitMeansNoReencoding) {
    FakeGrabber g(std::vector<FakeGrabber::Display>{{320, 240, 0, 0, 0, true}});
    FakeChannel ch;
    ch.maxSize = 0;
    LogLines log;
    LoopRun run(
        g, [] { return 0; }, fast(), ch);
    ASSERT_TRUE(ch.waitFor([&] { return ch.sentCount() >= 1; }));
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    auto m = ch.sent()[0];
    auto info = qr::testing::inspectJpeg(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    ASSERT_EQ(info.quantTables.size(), 2u);
    EXPECT_EQ(info.quantTables[0], qr::testing::expectedQuantTable(55, false));
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
