// The JPEG frame stream end to end: our offerer's "frames" channel to a
// headless Chromium page, which decodes every message as an image. The
// desktop is a real Xvfb with two monitors of known colours.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "capture/jpeg_loop.h"
#include "capture/x11_grabber.h"
#include "loop_harness.h"
#include "peers/peer_process.h"
#include "rtc/peer_connection.h"
#include "support/desktop.h"
#include "support/peer_signaling.h"

using namespace qr::capture;
using namespace std::chrono_literals;
using qr::testpeer::Json;
using qr::testpeer::PeerProcess;

namespace {

constexpr auto kStart = 60s;  // a browser start on a busy machine
constexpr auto kEvent = 30s;

// Our peer connection to the Chromium answerer, with the signalling relayed
// through the peer program's line protocol.
class ChromiumSession {
  public:
    ::testing::AssertionResult start() {
        auto pc = qr::rtc::makeFactory()->create(qr::rtc::Configuration{});
        if (!pc) return ::testing::AssertionFailure() << "create: " << pc.error().text();
        pc_ = *pc;
        auto ch = pc_->createDataChannel("frames");
        if (!ch) return ::testing::AssertionFailure() << "createDataChannel: " << ch.error().text();
        frames_ = *ch;
        frames_->onOpen([this] {
            std::lock_guard lock(mu_);
            open_ = true;
            cv_.notify_all();
        });

        signaling_ = std::make_unique<qr::testsupport::PeerSignaling>(pc_);
        PeerProcess::Options po;
        po.name = "chromium";
        po.onLine = signaling_->lineHandler();
        auto peer = PeerProcess::start(qr::testpeer::chromiumPeerCommand(), std::move(po));
        if (!peer) return ::testing::AssertionFailure() << "chromium: " << peer.error().text();
        {
            std::lock_guard lock(mu_);
            browser_ = std::move(*peer);
        }
        for (const char* setting : {"jpeg", "quiet"})
            if (auto e = browser_->send({{"type", setting}, {"label", "frames"}, {"on", true}}))
                return ::testing::AssertionFailure() << e.text();

        if (auto e = signaling_->connect(*browser_, kStart))
            return ::testing::AssertionFailure() << e.text();
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, kEvent, [&] { return open_; }))
            return ::testing::AssertionFailure() << "frames did not open";
        return ::testing::AssertionSuccess();
    }

    ~ChromiumSession() {
        if (pc_) pc_->close();
        std::unique_ptr<PeerProcess> b;
        {
            std::lock_guard lock(mu_);
            b = std::move(browser_);
        }
        b.reset();
    }

    qr::rtc::DataChannel& frames() { return *frames_; }
    PeerProcess& browser() { return *browser_; }

    // The next "jpeg" line the page reports that satisfies pred.
    qr::Result<Json> nextImage(const std::function<bool(const Json&)>& pred) {
        return browser_->waitFor(
            [&](const Json& j) { return j.value("type", "") == "jpeg" && pred(j); }, kEvent,
            "a decoded frame");
    }

  private:
    qr::rtc::PeerConnectionPtr pc_;
    std::unique_ptr<qr::testsupport::PeerSignaling> signaling_;
    qr::rtc::DataChannelPtr frames_;
    std::mutex mu_;  // guards the members below
    std::condition_variable cv_;
    std::unique_ptr<PeerProcess> browser_;
    bool open_ = false;
};

void expectColour(const Json& px, int r, int g, int b) {
    ASSERT_TRUE(px.is_array() && px.size() == 3) << px.dump();
    EXPECT_NEAR(px[0].get<int>(), r, 12) << px.dump();
    EXPECT_NEAR(px[1].get<int>(), g, 12) << px.dump();
    EXPECT_NEAR(px[2].get<int>(), b, 12) << px.dump();
}

// Display 0 (1920x1080, red) arrives as 1600x900 images; after a switch to
// display 1 (1280x1024, noise on a blue band) the images are 1280x1024, and,
// noise being far over Chromium's 256 KiB message limit at quality 55, they
// arrive re-encoded at a lower quality instead of ending the stream.
TEST(FramesToChromium, ImagesDecodeToTheCurrentDisplay) {
    qr::testsupport::Desktop d;
    ASSERT_TRUE(
        d.start({}, {"monitors 0 1920x1080+0+0 1280x1024+1920+0", "fill 0 0 1920 1080 E01414",
                     "pattern 1920 0 1280 1024 5", "fill 2400 400 320 224 1414E0"}));
    X11Grabber grabber(X11Grabber::Options{d.server.name(), X11Grabber::Shm::Auto});
    ChromiumSession s;
    ASSERT_TRUE(s.start());
    EXPECT_EQ(s.frames().maxMessageSize(), 262144u);

    std::atomic<int64_t> display{0};
    qr::testing::LogLines log;
    qr::testing::LoopRun run(
        grabber, [&] { return display.load(); }, JpegLoopSettings{1600, 55, 50ms}, s.frames());

    auto first = s.nextImage([](const Json&) { return true; });
    ASSERT_TRUE(first.ok()) << first.error().text();
    EXPECT_FALSE(first->contains("error")) << first->dump();
    EXPECT_EQ(first->value("width", 0), 1600);
    EXPECT_EQ(first->value("height", 0), 900);
    expectColour((*first)["center"], 0xE0, 0x14, 0x14);
    expectColour((*first)["topLeft"], 0xE0, 0x14, 0x14);

    display = 1;
    auto second = s.nextImage([](const Json& j) { return j.value("width", 0) != 1600; });
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(second->value("width", 0), 1280);
    EXPECT_EQ(second->value("height", 0), 1024);
    EXPECT_LE(second->value("size", 0u), 262144u);
    expectColour((*second)["center"], 0x14, 0x14, 0xE0);
    // A few more frames keep coming: the loop did not end on the big frame.
    for (int i = 0; i < 2; ++i) {
        auto more = s.nextImage([](const Json& j) { return j.value("width", 0) == 1280; });
        ASSERT_TRUE(more.ok()) << more.error().text();
    }
    EXPECT_FALSE(run.ended());
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << "only the oversize warning";
    EXPECT_NE(lines[0].find(" bytes over max message size 262144, lowering quality"),
              std::string::npos)
        << lines[0];
}

}  // namespace
