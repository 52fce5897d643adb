// The pipelines behind the peer connection's seam.
#include "video/video_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "fakes.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace qr::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeGrabber;
using testing::FakeTrack;
using testsupport::LogLines;
using testsupport::TempDir;

// Always the same display.
class FixedDisplay final : public capture::DisplaySource {
  public:
    explicit FixedDisplay(int64_t n) : n_(n) {}
    int64_t curDisplay() override { return n_; }

  private:
    const int64_t n_;
};

TEST(VideoLoop, FFmpegSeamRunsUntilTheStopSignal) {
    TempDir tmp("qr-seam");
    std::string fake = tmp.file("ffmpeg");
    std::ofstream(fake) << "#!/bin/sh\nexec cat > /dev/null\n";
    ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
    LogLines log;
    FFmpegConfig c;
    c.bin = fake;
    auto grabber = std::make_shared<FakeGrabber>(std::vector<FakeGrabber::Size>{{800, 600}});
    FixedDisplay display(3);
    VideoLoop loop = ffmpegVideoLoop(c, grabber, display);
    auto track = std::make_shared<FakeTrack>();
    auto stop = StopSignal::make();
    std::thread t([&] { loop(track, stop); });
    ASSERT_TRUE(log.waitFor([](const auto& l) { return !l.empty(); }));
    stop->raise();
    t.join();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"streaming display 3 (h264 via ffmpeg libx264, 800x600)\n"});
}

// The peer connection logs "streaming display %d (h264 vt)"; the seam must
// not log it a second time.
TEST(VideoLoop, H264SeamLeavesTheStreamingLineToThePeerConnection) {
    LogLines log;
    auto grabber = std::make_shared<FakeGrabber>(std::vector<FakeGrabber::Size>{{800, 600}});
    FixedDisplay display(1);
    VideoLoop loop = h264VideoLoop(H264LoopConfig{5ms, 1600, {}, {}}, grabber, display,
                                   std::make_shared<vencode::PlatformEncoders>());
    auto stop = StopSignal::make();
    auto track = std::make_shared<FakeTrack>();
    std::thread t([&] { loop(track, stop); });
    EXPECT_TRUE(track->waitForSamples(2));
    stop->raise();
    t.join();
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace qr::video
