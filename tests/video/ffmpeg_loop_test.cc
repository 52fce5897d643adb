// The ffmpeg capture loop: its command line and frames against a fake
// ffmpeg, and the whole pipeline with Debian's ffmpeg fed by the X11
// grabber under Xvfb.
#include "video/ffmpeg_loop.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture/x11_grabber.h"
#include "fakes.h"
#include "loop_support.h"
#include "support/child.h"
#include "support/desktop.h"
#include "support/log_lines.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "video/access_unit_cutter.h"

namespace qr::video {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::FakeGrabber;
using testing::FakeTrack;
using testing::fileText;
using testing::LoopRun;
using testsupport::LogLines;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

TEST(FFmpegArgs, ExactlyThirtyThree) {
    FFmpegConfig c;
    c.fps = 8;
    c.encoder = "libx264";
    const std::vector<std::string> expected = {"-hide_banner",
                                               "-loglevel",
                                               "error",
                                               "-f",
                                               "rawvideo",
                                               "-pixel_format",
                                               "yuv420p",
                                               "-video_size",
                                               "1600x900",
                                               "-framerate",
                                               "8",
                                               "-i",
                                               "pipe:0",
                                               "-an",
                                               "-c:v",
                                               "libx264",
                                               "-pix_fmt",
                                               "yuv420p",
                                               "-profile:v",
                                               "baseline",
                                               "-preset",
                                               "ultrafast",
                                               "-tune",
                                               "zerolatency",
                                               "-g",
                                               "16",
                                               "-bf",
                                               "0",
                                               "-bsf:v",
                                               "h264_metadata=aud=insert",
                                               "-f",
                                               "h264",
                                               "pipe:1"};
    EXPECT_EQ(ffmpegArgs(c, 1600, 900), expected);
    EXPECT_EQ(expected.size(), 33u);
    c.fps = 30;
    c.encoder = "h264_nvenc -x";  // one argument, as configured
    auto args = ffmpegArgs(c, 1364, 768);
    EXPECT_EQ(args[8], "1364x768");
    EXPECT_EQ(args[10], "30");
    EXPECT_EQ(args[15], "h264_nvenc -x");
    EXPECT_EQ(args[25], "60");
}

// A fake ffmpeg: writes its arguments, where its standard error goes and
// which descriptors it has, then copies its input to a file until it ends.
std::string fakeFFmpeg(const TempDir& tmp) {
    std::string path = tmp.file("fake-ffmpeg");
    std::ofstream(path) << "#!/bin/sh\n"
                           "d=$(dirname \"$0\")\n"
                           "printf '%s\\n' \"$@\" > \"$d/args\"\n"
                           "readlink /proc/$$/fd/2 > \"$d/stderr\"\n"

                           "exec cat > \"$d/frames\"\n";
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

// The bytes of one w x h frame on ffmpeg's input: yuv420p, three planes.
constexpr size_t yuvBytes(size_t w, size_t h) { return w * h + 2 * (w / 2) * (h / 2); }

// Every frame of `frames` (whole w x h yuv420p frames, and possibly the
// start of one more: the loop's way out kills ffmpeg at once, maybe half
// way through a frame) is the grey `value`: every luma byte within one
// level of BT.601's limited range (16 + 219 * value / 255), every chroma
// byte 128.
void expectFrames(const std::string& frames, size_t w, size_t h, uint8_t value, const char* what) {
    const size_t frameBytes = yuvBytes(w, h), lumaBytes = w * h;
    const int luma = 16 + (219 * value + 127) / 255;
    size_t n = (frames.size() + frameBytes - 1) / frameBytes;
    for (size_t i = 0; i < n; ++i) {
        const char* f = frames.data() + i * frameBytes;
        const size_t bytes = std::min(frameBytes, frames.size() - i * frameBytes);
        for (size_t p = 0; p < bytes; ++p) {
            if (p < lumaBytes) {
                ASSERT_NEAR(uint8_t(f[p]), luma, 1) << what << " frame " << i << " byte " << p;
            } else {
                ASSERT_EQ(uint8_t(f[p]), 128) << what << " frame " << i << " byte " << p;
            }
        }
    }
}

// Strided frames of 3000x700 (fitted to 1600x372) go in row by row; the
// switch to display 1 (1000x500) ends that ffmpeg and starts another at
// 1000x500, which gets that display's frames unstretched.
TEST(FFmpegLoopFake, CommandLineStreamsAndFramesAndANewFFmpegForANewSize) {
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeGrabber grabber({{3000, 700}, {1000, 500}}, 0, true);
    FakeTrack track;
    std::atomic<int64_t> display{0};
    FFmpegConfig c;
    c.bin = fakeFFmpeg(tmp);
    c.fps = 50;
    c.frameGap = 20ms;
    const size_t firstBytes = yuvBytes(1600, 372), secondBytes = yuvBytes(1000, 500);
    std::map<std::string, std::string> fds;
    auto bytesSoFar = [&] {
        struct stat st {};
        return ::stat(tmp.file("frames").c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    };
    {
        LoopRun run([&](StopSignal& stop) {
            captureLoopFFmpeg(
                c, grabber, [&] { return display.load(); }, track, stop);
        });
        auto deadline = Clock::now() + 30s;
        while (bytesSoFar() < 3 * firstBytes && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        // The fake has become cat: what it holds is what it inherited.
        auto cats = testing::childrenNamed("cat");
        ASSERT_EQ(cats.size(), 1u);
        fds = testing::fdsOf(cats[0]);
        display = 1;
        // The second fake starts its files afresh: wait for display 1's
        // frames in them (grey 32, whose luma is 43; display 0's is 30).
        auto firstByte = [&] {
            std::ifstream in(tmp.file("frames"), std::ios::binary);
            char b = 0;
            return in.get(b) ? static_cast<uint8_t>(b) : uint8_t{0};
        };
        while ((firstByte() < 40 || bytesSoFar() < 3 * secondBytes) && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        run.stop();
        ASSERT_TRUE(run.endsWithin(10s));
    }
    EXPECT_EQ(lines(fileText(tmp.file("args"))), ffmpegArgs(c, 1000, 500));
    EXPECT_EQ(fileText(tmp.file("stderr")), "/dev/null\n");
    EXPECT_EQ(fds.size(), 3u);
    EXPECT_TRUE(fds["0"].starts_with("pipe:")) << fds["0"];
    EXPECT_EQ(fds["1"], tmp.file("frames"));
    EXPECT_EQ(fds["2"], "/dev/null");
    std::string frames = fileText(tmp.file("frames"));
    ASSERT_GE(frames.size(), 3 * secondBytes);
    expectFrames(frames, 1000, 500, 32, "second ffmpeg");
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "streaming display 0 (h264 via ffmpeg libx264, 1600x372)\n",
                               "streaming display 1 (h264 via ffmpeg libx264, 1000x500)\n"}));
    EXPECT_TRUE(track.samples().empty());
}

// The first run's frames, before any switch: row by row from a strided
// frame, nothing else in between.
TEST(FFmpegLoopFake, StridedFramesGoInWhole) {
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeGrabber grabber({{3000, 700}}, 0, true);
    FakeTrack track;
    FFmpegConfig c;
    c.bin = fakeFFmpeg(tmp);
    c.fps = 50;
    c.frameGap = 20ms;
    const size_t frameBytes = yuvBytes(1600, 372);
    auto bytesSoFar = [&] {
        struct stat st {};
        return ::stat(tmp.file("frames").c_str(), &st) == 0 ? size_t(st.st_size) : 0;
    };
    {
        LoopRun run([&](StopSignal& stop) {
            captureLoopFFmpeg(
                c, grabber, [] { return 0; }, track, stop);
        });
        auto deadline = Clock::now() + 30s;
        while (bytesSoFar() < 6 * frameBytes && Clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        run.stop();
        ASSERT_TRUE(run.endsWithin(10s));
    }
    EXPECT_EQ(lines(fileText(tmp.file("args"))), ffmpegArgs(c, 1600, 372));
    std::string frames = fileText(tmp.file("frames"));
    ASSERT_GE(frames.size(), 6 * frameBytes);
    expectFrames(frames, 1600, 372, 16, "display 0");
}

TEST(FFmpegLoopFake, FirstFrameRetriedEvery200ms) {
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeGrabber grabber({{1365, 767}}, 3);
    FakeTrack track;
    FFmpegConfig c;
    c.bin = fakeFFmpeg(tmp);
    c.maxWidth = 0;
    auto start = Clock::now();
    LoopRun run([&](StopSignal& stop) {
        captureLoopFFmpeg(
            c, grabber, [] { return 0; }, track, stop);
    });
    ASSERT_TRUE(log.waitFor([](const auto& l) { return !l.empty(); }, 30s));
    EXPECT_GE(Clock::now() - start, 3 * kFirstFrameRetry);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "streaming display 0 (h264 via ffmpeg libx264, 1364x766)\n"});
    EXPECT_GE(grabber.grabs(), 4);
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
}

TEST(FFmpegLoopFake, GrabThatKeepsFailingNeverStartsFFmpeg) {
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeGrabber grabber({{640, 480}}, 1'000'000);
    FakeTrack track;
    FFmpegConfig c;
    c.bin = fakeFFmpeg(tmp);
    c.recording = {tmp.file("rec"), "1"};
    LoopRun run([&](StopSignal& stop) {
        captureLoopFFmpeg(
            c, grabber, [] { return 0; }, track, stop);
    });
    // The grabber has no event to wait on: look every few milliseconds.
    auto deadline = Clock::now() + 30s;
    while (grabber.grabs() < 3 && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    ASSERT_GE(grabber.grabs(), 3);
    auto stopped = Clock::now();
    run.stop();
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_LT(Clock::now() - stopped, 5s);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(std::ifstream(tmp.file("args")).good());
    EXPECT_FALSE(std::ifstream(tmp.file("rec")).good());
}

TEST(FFmpegLoopFake, StartFailureIsLoggedAndNothingIsRecorded) {
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeGrabber grabber({{640, 480}});
    FakeTrack track;
    FFmpegConfig c;
    c.bin = tmp.file("no-such-ffmpeg");
    c.recording = {tmp.file("rec"), "1"};
    LoopRun run([&](StopSignal& stop) {
        captureLoopFFmpeg(
            c, grabber, [] { return 0; }, track, stop);
    });
    ASSERT_TRUE(run.endsWithin(10s));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"ffmpeg start (" + c.bin + "): " + c.bin +
                                                    ": No such file or directory\n"});
    EXPECT_FALSE(std::ifstream(tmp.file("rec")).good());
}

// --- Debian's ffmpeg, the X11 grabber, Xvfb ---

constexpr const char* kRed = "E01414";
constexpr const char* kBlue = "1414E0";

class RealFFmpeg : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desktop_.start({}, {"monitors 0 1920x1080+0+0 1280x1024+1920+0",
                                        std::string("fill 0 0 1920 1080 ") + kRed,
                                        std::string("fill 1920 0 1280 1024 ") + kBlue}));
        grabber_ = std::make_unique<capture::X11Grabber>(
            capture::X11Grabber::Options{desktop_.server.name(), capture::X11Grabber::Shm::Auto});
        ASSERT_TRUE(grabber_->grab(0).ok());  // its connection is made before fds are counted
    }

    LoopRun* start(FFmpegConfig c, FakeTrack& track) {
        run_ = std::make_unique<LoopRun>([this, c, &track](StopSignal& stop) {
            captureLoopFFmpeg(
                c, *grabber_, [this] { return display_.load(); }, track, stop);
        });
        return run_.get();
    }

    testsupport::Desktop desktop_;
    std::unique_ptr<capture::X11Grabber> grabber_;
    std::atomic<int64_t> display_{0};
    std::unique_ptr<LoopRun> run_;
};

bool startsWithAud(const Bytes& b) {
    return b.size() >= 5 && std::equal(std::begin(kAudMarker), std::end(kAudMarker), b.begin());
}

// The frames of an H.264 file decoded and shrunk to 16x9 RGB.
std::vector<std::string> decodeTiny(const std::string& file) {
    testsupport::Child::Options o;
    o.searchPath = true;
    testsupport::Child ff({"ffmpeg", "-v", "error", "-i", file, "-vf", "scale=16:9", "-f",
                           "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                          o);
    EXPECT_TRUE(ff.started()) << ff.startError();
    ff.drain(60s);
    EXPECT_EQ(ff.wait(60s), 0);
    const std::string& all = ff.text(testsupport::Output::Out);
    std::vector<std::string> frames;
    for (size_t at = 0; at + 16 * 9 * 3 <= all.size(); at += 16 * 9 * 3)
        frames.push_back(all.substr(at, 16 * 9 * 3));
    return frames;
}

std::string probe(const std::string& file) {
    testsupport::Child::Options o;
    o.searchPath = true;
    testsupport::Child ff(
        {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
         "stream=codec_name,width,height,nb_read_frames", "-of", "csv=p=0", file},
        o);
    ff.drain(60s);
    EXPECT_EQ(ff.wait(60s), 0);
    return ff.text(testsupport::Output::Out);
}

void expectColour(const std::string& tiny, int r, int g, int b, const char* what) {
    const uint8_t* c = reinterpret_cast<const uint8_t*>(tiny.data()) + (4 * 16 + 8) * 3;
    EXPECT_NEAR(c[0], r, 12) << what;
    EXPECT_NEAR(c[1], g, 12) << what;
    EXPECT_NEAR(c[2], b, 12) << what;
}

// A switch to a display of another size starts a new ffmpeg at that size,
// with a recording of its own: each file is one stream of one size that
// starts with a key frame, and the two hold every sample in order.
TEST_F(RealFFmpeg, SamplesRecordingAndADisplaySwitch) {
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeTrack track;
    FFmpegConfig c;  // 8 fps, libx264, 1600 wide
    c.recording = {tmp.file("rec"), "123456789"};
    LoopRun* run = start(c, track);
    ASSERT_TRUE(track.waitForSamples(4));
    display_ = 1;
    size_t switched = track.samples().size();
    ASSERT_TRUE(track.waitForSamples(switched + 5));
    run->stop();
    ASSERT_TRUE(run->endsWithin(20s));

    auto samples = track.samples();
    Bytes all;
    // The access units that carry the parameter sets: the delimiter (with
    // its one payload byte), then the SPS.
    const Bytes sps{0, 0, 0, 1, 0x67};
    std::vector<size_t> keys;
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        EXPECT_EQ(s.durationNs, 125'000'000);
        EXPECT_TRUE(startsWithAud(s.data));
        if (s.data.size() >= 11 && std::equal(sps.begin(), sps.end(), s.data.begin() + 6))
            keys.push_back(i);
        all.insert(all.end(), s.data.begin(), s.data.end());
    }
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys.front(), 0u);

    std::string dir = tmp.file("rec");
    std::vector<std::string> names = testing::entries(dir);
    std::sort(names.begin(), names.end());  // the names hold the time they were made
    ASSERT_EQ(names.size(), 2u);
    std::string rec;
    for (const auto& n : names) {
        EXPECT_TRUE(n.starts_with("session-123456789-")) << n;
        std::string one = fileText(dir + "/" + n);
        EXPECT_TRUE(one.starts_with(std::string("\0\0\0\1\x09", 5)));
        rec += one;
    }
    EXPECT_TRUE(rec == std::string(all.begin(), all.end())) << rec.size() << " vs " << all.size();

    const std::string first = dir + "/" + names[0], second = dir + "/" + names[1];
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "streaming display 0 (h264 via ffmpeg libx264, 1600x900)\n",
                               "recording session to " + first + "\n",
                               "streaming display 1 (h264 via ffmpeg libx264, 1280x1024)\n",
                               "recording session to " + second + "\n"}));

    // Red at 1600x900, then blue at 1280x1024, neither stretched.
    auto before = decodeTiny(first), after = decodeTiny(second);
    ASSERT_FALSE(before.empty());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(probe(first), "h264,1600,900," + std::to_string(before.size()) + "\n");
    EXPECT_EQ(probe(second), "h264,1280,1024," + std::to_string(after.size()) + "\n");
    EXPECT_EQ(before.size() + after.size(), samples.size());
    expectColour(before.front(), 0xE0, 0x14, 0x14, "first frame");
    expectColour(after.front(), 0x14, 0x14, 0xE0, "first frame after the switch");
    expectColour(after.back(), 0x14, 0x14, 0xE0, "last frame");
}

// The colours of the desktop come out of the stream as they went in:
// saturated primaries and mixtures (a wrong matrix or swapped channels
// shift them), white and black (a wrong range lifts or clips them), each in
// its own place (a misplaced plane moves them).
TEST_F(RealFFmpeg, ColoursSurviveTheStream) {
    struct Patch {
        int x, y;  // of a 240 x 270 block on the 1920 x 1080 display
        const char* hex;
    };
    const Patch patches[] = {{0, 0, "E01414"},     {240, 0, "14E014"},   {480, 0, "1414E0"},
                             {720, 0, "FFFFFF"},   {960, 0, "000000"},   {1200, 0, "808080"},
                             {1440, 0, "E0E014"},  {1680, 0, "14E0E0"},  {0, 540, "E014E0"},
                             {240, 540, "F0A050"}, {480, 540, "305070"}, {720, 540, "C0C0C0"}};
    for (const Patch& p : patches)
        ASSERT_EQ(desktop_.helper.command("fill " + std::to_string(p.x) + " " +
                                          std::to_string(p.y) + " 240 270 " + p.hex),
                  "");
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeTrack track;
    FFmpegConfig c;  // 8 fps, libx264, 1600 wide: 1600 x 900
    c.recording = {tmp.file("rec"), "1"};
    LoopRun* run = start(c, track);
    ASSERT_TRUE(track.waitForSamples(3));
    run->stop();
    ASSERT_TRUE(run->endsWithin(20s));
    std::vector<std::string> names = testing::entries(tmp.file("rec"));
    ASSERT_EQ(names.size(), 1u);

    testsupport::Child::Options o;
    o.searchPath = true;
    testsupport::Child ff({"ffmpeg", "-v", "error", "-i", tmp.file("rec") + "/" + names[0],
                           "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"},
                          o);
    ASSERT_TRUE(ff.started()) << ff.startError();
    ff.drain(60s);
    ASSERT_EQ(ff.wait(60s), 0);
    const std::string& rgb = ff.text(testsupport::Output::Out);
    ASSERT_EQ(rgb.size(), size_t(1600) * 900 * 3);
    for (const Patch& p : patches) {
        // The block's centre, at 1600 / 1920 of its place.
        const int x = (p.x + 120) * 1600 / 1920, y = (p.y + 135) * 900 / 1080;
        const auto* px = reinterpret_cast<const uint8_t*>(rgb.data()) + (y * 1600 + x) * 3;
        const unsigned v = static_cast<unsigned>(std::stoul(p.hex, nullptr, 16));
        EXPECT_NEAR(px[0], int(v >> 16), 6) << p.hex;
        EXPECT_NEAR(px[1], int((v >> 8) & 0xff), 6) << p.hex;
        EXPECT_NEAR(px[2], int(v & 0xff), 6) << p.hex;
    }
}

// ffmpeg killed mid-session: logged, restarted at once, and the samples
// come back within a second; the fourth death within a minute ends the loop.
TEST_F(RealFFmpeg, KilledFFmpegIsRestartedThreeTimesAMinute) {
    LogLines log;
    FakeTrack track;
    FFmpegConfig c;
    c.fps = 30;
    c.frameGap = 33'333'333ns;
    int fdsBefore = testing::openFds();
    // The first start's time to three samples is what a restart may take
    // too (ffmpeg's own start-up, slow on a busy machine); beyond it the
    // restart may add at most a second (three where a sanitizer slows our
    // side of the pipe: measured 2.5 s against a first start of 1.4 s
    // under ThreadSanitizer on a loaded machine).
    const auto startedAt = Clock::now();
    LoopRun* run = start(c, track);
    ASSERT_TRUE(track.waitForSamples(3));
    const auto firstStart = Clock::now() - startedAt;
    std::vector<pid_t> killed;
    for (size_t round = 0; round <= kMaxRestarts; ++round) {
        SCOPED_TRACE(round);
        auto pids = testing::childrenNamed("ffmpeg");
        ASSERT_EQ(pids.size(), 1u);
        for (pid_t old : killed) EXPECT_NE(pids[0], old);
        size_t before = track.samples().size();
        auto killedAt = Clock::now();
        ASSERT_EQ(::kill(pids[0], SIGKILL), 0);
        killed.push_back(pids[0]);
        if (round == kMaxRestarts) break;
        ASSERT_TRUE(track.waitForSamples(before + 3));
        EXPECT_LT(Clock::now() - killedAt, firstStart + (testsupport::kSanitizedBuild ? 3s : 1s))
            << "the picture took too long to return (the first start took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(firstStart).count() << " ms)";
    }
    ASSERT_TRUE(run->endsWithin(20s)) << "the loop did not end after the last death";
    for (pid_t p : killed) EXPECT_TRUE(testing::gone(p)) << "not reaped";
    EXPECT_TRUE(testing::childrenNamed("ffmpeg").empty());
    run_.reset();
    EXPECT_EQ(testing::openFds(), fdsBefore);
    const std::string streaming = "streaming display 0 (h264 via ffmpeg libx264, 1600x900)\n";
    const std::string died = "ffmpeg died (signal 9) — restarting\n";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               streaming, died, streaming, died, streaming, died, streaming,
                               "ffmpeg died (signal 9) — restarted 3 times within a minute, "
                               "video stops\n"}));
}

TEST_F(RealFFmpeg, StopCleansUp) {
    FakeTrack track;
    int fdsBefore = testing::openFds();
    LoopRun* run = start(FFmpegConfig{}, track);
    ASSERT_TRUE(track.waitForSamples(2));
    auto pids = testing::childrenNamed("ffmpeg");
    ASSERT_EQ(pids.size(), 1u);
    run->stop();
    ASSERT_TRUE(run->endsWithin(20s));
    EXPECT_TRUE(testing::gone(pids[0]));
    run_.reset();  // and its stop signal's eventfd
    EXPECT_EQ(testing::openFds(), fdsBefore);
}

TEST_F(RealFFmpeg, RejectedEncoderEndsTheLoopWithAnEmptyRecording) {
    TempDir tmp("qr-ffloop");
    LogLines log;
    FakeTrack track;
    FFmpegConfig c;
    c.encoder = "qr-no-such-encoder";
    c.recording = {tmp.path(), "1"};
    LoopRun* run = start(c, track);
    ASSERT_TRUE(run->endsWithin(30s)) << "the loop did not end on its own";
    EXPECT_TRUE(track.samples().empty());
    auto files = tmp.entries();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fileText(tmp.file(files[0])), "");
    auto logged = log.lines();
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[0], "streaming display 0 (h264 via ffmpeg qr-no-such-encoder, 1600x900)\n");
    EXPECT_TRUE(testing::childrenNamed("ffmpeg").empty());
}

// The reader ends at the failed sample and closes ffmpeg's output; ffmpeg
// exits on EPIPE and the next frame write ends the loop without the stop
// signal.
TEST_F(RealFFmpeg, FailedSampleWriteEndsThePipeline) {
    LogLines log;
    FakeTrack track(2);
    FFmpegConfig c;
    c.fps = 30;
    c.frameGap = 33'333'333ns;
    LoopRun* run = start(c, track);
    ASSERT_TRUE(run->endsWithin(30s)) << "the loop did not end on its own";
    EXPECT_EQ(track.calls(), 3);
    EXPECT_EQ(track.samples().size(), 2u);
    EXPECT_TRUE(testing::childrenNamed("ffmpeg").empty());
    EXPECT_EQ(log.lines().size(), 1u);
}

}  // namespace
}  // namespace qr::video
