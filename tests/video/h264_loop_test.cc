// The in-process encoder loop with a scripted encoder factory, and with the
// real (failing) New.
#include "video/h264_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fakes.h"
#include "loop_support.h"
#include "support/child.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/watched.h"
#include "video/access_unit_cutter.h"

namespace qr::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeGrabber;
using testing::FakeTrack;
using testing::fileText;
using testing::LoopRun;
using testsupport::LogLines;
using testsupport::TempDir;
using Bytes = std::vector<uint8_t>;

// What the encoders were asked, in order: "create WxH", "encode WxH key"
// or "encode WxH", "close".
class ScriptedEncoders final : public vencode::EncoderFactory {
  public:
    // The result of the n-th encode over all encoders (0-based); the
    // default is a unit of 5 + n bytes tagged with n.
    using Script = std::function<Result<Bytes>(int n)>;
    // Creation fails for the n-th create calls in `failCreates`.
    explicit ScriptedEncoders(Script script = {}, std::vector<int> failCreates = {})
        : script_(std::move(script)), failCreates_(std::move(failCreates)) {}

    // With `i420`, its encoders take encodeI420() (and encode() fails).
    void takeI420(bool i420) { i420_ = i420; }
    bool takesI420() const override { return i420_; }
    // The luma of each picture's first and last sample, per encodeI420().
    std::vector<std::pair<int, int>> lumas() const { return lumas_.get(); }

    Result<vencode::EncoderPtr> create(int64_t w, int64_t h) override {
        int n = creates_++;
        note("create " + size(w, h));
        for (int f : failCreates_)
            if (f == n) return Error("no encoder today");
        return vencode::EncoderPtr(std::make_unique<Enc>(*this, w, h));
    }

    std::vector<std::string> events() const { return events_.get(); }
    bool waitFor(std::function<bool(const std::vector<std::string>&)> holds) {
        return events_.waitFor(holds, std::chrono::seconds(30));
    }
    size_t count(const std::string& prefix) const {
        size_t n = 0;
        for (const auto& e : events()) n += e.starts_with(prefix);
        return n;
    }

  private:
    class Enc final : public vencode::Encoder {
      public:
        Enc(ScriptedEncoders& f, int64_t w, int64_t h) : f_(f), w_(w), h_(h) {}
        ~Enc() override { EXPECT_TRUE(closed_) << "an encoder dropped without close"; }
        void close() override {
            EXPECT_FALSE(closed_);
            closed_ = true;
            f_.note("close");
        }
        void setTargetBitrate(int64_t bps) override { f_.note("rate " + std::to_string(bps)); }
        Result<Bytes> encode(const capture::Frame& frame, vencode::KeyFrame key) override {
            EXPECT_FALSE(f_.i420_) << "RGBA to an encoder that takes I420";
            EXPECT_FALSE(closed_);
            EXPECT_EQ(frame.width(), w_);
            EXPECT_EQ(frame.height(), h_);
            return encoded(frame.width(), frame.height(), key);
        }
        Result<Bytes> encodeI420(const I420View& picture, vencode::KeyFrame key) override {
            EXPECT_TRUE(f_.i420_) << "I420 to an encoder that takes RGBA";
            EXPECT_FALSE(closed_);
            EXPECT_EQ(picture.width, w_);
            EXPECT_EQ(picture.height, h_);
            EXPECT_GE(picture.yStride, picture.width);
            EXPECT_GE(picture.uStride, (picture.width + 1) / 2);
            EXPECT_GE(picture.vStride, (picture.width + 1) / 2);
            const int64_t last = (picture.height - 1) * picture.yStride + picture.width - 1;
            f_.lumas_.update([&](auto& v) { v.emplace_back(picture.y[0], picture.y[last]); });
            return encoded(picture.width, picture.height, key);
        }

      private:
        Result<Bytes> encoded(int64_t w, int64_t h, vencode::KeyFrame key) {
            f_.note("encode " + size(w, h) + (key == vencode::KeyFrame::Force ? " key" : ""));
            int n = f_.encodes_++;
            if (f_.script_) return f_.script_(n);
            return unit(n);
        }

        ScriptedEncoders& f_;
        int64_t w_, h_;
        bool closed_ = false;
    };

    static std::string size(int64_t w, int64_t h) {
        return std::to_string(w) + "x" + std::to_string(h);
    }
    void note(std::string e) {
        events_.update([&](std::vector<std::string>& v) { v.push_back(std::move(e)); });
    }

  public:
    static Bytes unit(int n) {
        Bytes b{0, 0, 0, 1, 9};
        b.resize(5 + static_cast<size_t>(n), static_cast<uint8_t>(n));
        return b;
    }

  private:
    Script script_;
    std::vector<int> failCreates_;
    int creates_ = 0;
    std::atomic<int> encodes_{0};
    std::atomic<bool> i420_{false};
    testsupport::Watched<std::vector<std::string>> events_;
    testsupport::Watched<std::vector<std::pair<int, int>>> lumas_;
};

struct Fixture {
    FakeGrabber grabber{{{1920, 1080}, {1280, 1024}, {1365, 767}}};
    FakeTrack track;
    std::atomic<int64_t> display{0};
    H264LoopConfig config{5ms, 1600, {}, {}};

    std::unique_ptr<LoopRun> start(vencode::EncoderFactory& encoders) {
        return std::make_unique<LoopRun>([this, &encoders](StopSignal& stop) {
            captureLoopH264(
                config, grabber, [this] { return display.load(); }, encoders, track, stop);
        });
    }
};

// Until `d` has passed and at least two more samples came after it began:
// frames went on being made for that long, however slow each tick is.
bool samplesFor(FakeTrack& track, std::chrono::steady_clock::duration d) {
    const auto until = std::chrono::steady_clock::now() + d;
    size_t n = track.samples().size();
    do {
        if (!track.waitForSamples(++n)) return false;
    } while (std::chrono::steady_clock::now() < until || n < 2);
    return track.waitForSamples(n + 1);
}

size_t countOf(const std::vector<std::string>& v, const std::string& e) {
    return static_cast<size_t>(std::count(v.begin(), v.end(), e));
}

// With RGBA frames or, for a factory that takes them, I420 pictures.
void sizeChangeRecreatesWithAKeyFrame(bool i420) {
    LogLines log;
    Fixture fx;
    ScriptedEncoders enc;
    enc.takeI420(i420);
    auto run = fx.start(enc);
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "encode 1600x900") >= 3; }));
    fx.display = 1;
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "encode 1280x1024") >= 2; }));
    fx.display = 2;  // 1365x767 is made even
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "encode 1364x766") >= 1; }));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));

    // Collapse the runs of plain encodes.
    std::vector<std::string> shape;
    for (const auto& e : enc.events())
        if (shape.empty() || e != shape.back() || !e.starts_with("encode") || e.ends_with("key"))
            shape.push_back(e);
    EXPECT_EQ(shape, (std::vector<std::string>{
                         "create 1600x900", "encode 1600x900 key", "encode 1600x900", "close",
                         "create 1280x1024", "encode 1280x1024 key", "encode 1280x1024", "close",
                         "create 1364x766", "encode 1364x766 key", "encode 1364x766", "close"}));
    EXPECT_EQ(enc.count("create"), 3u);
    EXPECT_EQ(enc.count("close"), 3u);
    EXPECT_EQ(enc.count("encode 1600x900 key"), 1u);
    EXPECT_EQ(enc.count("encode 1280x1024 key"), 1u);
    EXPECT_EQ(enc.count("encode 1364x766 key"), 1u);
    EXPECT_EQ(enc.events().front(), "create 1600x900");
    EXPECT_EQ(enc.events().back(), "close");
    // Every output went out, in order, with the frame gap.
    auto samples = fx.track.samples();
    ASSERT_EQ(samples.size(), enc.count("encode"));
    for (size_t i = 0; i < samples.size(); ++i) {
        EXPECT_EQ(samples[i].data, ScriptedEncoders::unit(static_cast<int>(i)));
        EXPECT_EQ(samples[i].durationNs, 5'000'000);
    }
    EXPECT_TRUE(log.lines().empty());
    // The pictures are the grabs' own: the fake's grey 16 * (display + 1)
    // in BT.601 limited range, from corner to corner.
    if (i420) {
        auto lumas = enc.lumas();
        ASSERT_EQ(lumas.size(), enc.count("encode"));
        std::set<int> seen;
        for (auto [first, last] : lumas) {
            EXPECT_EQ(first, last);
            seen.insert(first);
        }
        auto luma = [](int grey) { return ((220 * grey + 128) >> 8) + 16; };
        EXPECT_EQ(seen, (std::set<int>{luma(16), luma(32), luma(48)}));
    }
}

TEST(H264Loop, SizeChangeRecreatesWithAKeyFrame) { sizeChangeRecreatesWithAKeyFrame(false); }

TEST(H264Loop, SizeChangeRecreatesWithAKeyFrameFromI420) { sizeChangeRecreatesWithAKeyFrame(true); }

TEST(H264Loop, AKeyFrameRequestForcesTheNextFrameOnly) {
    LogLines log;
    Fixture fx;
    ScriptedEncoders enc;
    auto run = fx.start(enc);
    ASSERT_TRUE(fx.track.waitForSamples(3));
    ASSERT_TRUE(fx.track.requestKeyFrame()) << "the loop installs a handler";
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "encode 1600x900 key") >= 2; }));
    const size_t at = fx.track.samples().size();
    ASSERT_TRUE(fx.track.waitForSamples(at + 3));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    EXPECT_EQ(enc.count("encode 1600x900 key"), 2u);
    EXPECT_EQ(enc.count("create"), 1u) << "the same encoder makes the key frame";
    EXPECT_FALSE(fx.track.requestKeyFrame()) << "the handler is removed when the loop ends";
}

TEST(H264Loop, EmptyOutputIsSkippedAndStillClearsTheKeyFlag) {
    LogLines log;
    Fixture fx;
    ScriptedEncoders enc([](int n) -> Result<Bytes> {
        if (n < 2) return Bytes{};
        return ScriptedEncoders::unit(n);
    });
    auto run = fx.start(enc);
    ASSERT_TRUE(fx.track.waitForSamples(2));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    auto events = enc.events();
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[0], "create 1600x900");
    EXPECT_EQ(events[1], "encode 1600x900 key");
    EXPECT_EQ(events[2], "encode 1600x900");
    EXPECT_EQ(enc.count("create"), 1u);
    auto samples = fx.track.samples();
    EXPECT_EQ(samples[0].data, ScriptedEncoders::unit(2));
    EXPECT_EQ(samples[1].data, ScriptedEncoders::unit(3));
    EXPECT_TRUE(log.lines().empty());
}

TEST(H264Loop, EncodeFailureRecreatesTheEncoder) {
    LogLines log;
    Fixture fx;
    ScriptedEncoders enc([](int n) -> Result<Bytes> {
        if (n == 1) return Error("boom");
        return ScriptedEncoders::unit(n);
    });
    auto run = fx.start(enc);
    ASSERT_TRUE(fx.track.waitForSamples(3));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    auto events = enc.events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
              (std::vector<std::string>{"create 1600x900", "encode 1600x900 key", "encode 1600x900",
                                        "close", "create 1600x900", "encode 1600x900 key"}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"encode: boom — recreating encoder\n"});
    auto samples = fx.track.samples();
    EXPECT_EQ(samples[0].data, ScriptedEncoders::unit(0));
    EXPECT_EQ(samples[1].data, ScriptedEncoders::unit(2));
}

TEST(H264Loop, CreationFailureIsRetriedEveryTick) {
    LogLines log;
    Fixture fx;
    ScriptedEncoders enc({}, {0, 1});
    auto run = fx.start(enc);
    ASSERT_TRUE(fx.track.waitForSamples(1));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    auto events = enc.events();
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 4),
              (std::vector<std::string>{"create 1600x900", "create 1600x900", "create 1600x900",
                                        "encode 1600x900 key"}));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(2, "encoder create 1600x900: no encoder today\n"));
}

TEST(H264Loop, GrabFailureSkipsTheTick) {
    LogLines log;
    Fixture fx;
    FakeGrabber failing({{640, 480}}, 2);
    ScriptedEncoders enc;
    auto run = std::make_unique<LoopRun>([&](StopSignal& stop) {
        captureLoopH264(
            fx.config, failing, [] { return 0; }, enc, fx.track, stop);
    });
    ASSERT_TRUE(fx.track.waitForSamples(1));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    EXPECT_EQ(log.lines(), std::vector<std::string>(2, "grab: capture display 0: fake failure\n"));
    EXPECT_EQ(enc.events()[1], "encode 640x480 key");
}

TEST(H264Loop, RecordingHoldsEverySample) {
    TempDir tmp("qr-h264");
    LogLines log;
    Fixture fx;
    fx.config.recording = {tmp.path(), "987654321"};
    ScriptedEncoders enc([](int n) -> Result<Bytes> {
        if (n % 3 == 1) return Bytes{};
        return ScriptedEncoders::unit(n);
    });
    auto run = fx.start(enc);
    ASSERT_TRUE(fx.track.waitForSamples(6));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    auto files = tmp.entries();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("session-987654321-"));
    std::string all;
    for (const auto& s : fx.track.samples()) all.append(s.data.begin(), s.data.end());
    EXPECT_EQ(fileText(tmp.file(files[0])), all);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"recording session to " + tmp.file(files[0]) + "\n"});
}

TEST(H264Loop, FailedSampleWriteEndsTheLoop) {
    LogLines log;
    Fixture fx;
    FakeTrack failing(2);
    ScriptedEncoders enc;
    auto run = std::make_unique<LoopRun>([&](StopSignal& stop) {
        captureLoopH264(
            fx.config, fx.grabber, [] { return 0; }, enc, failing, stop);
    });
    ASSERT_TRUE(run->endsWithin(10s)) << "the loop did not end on its own";
    EXPECT_EQ(failing.calls(), 3);
    EXPECT_EQ(enc.events().back(), "close");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"write sample: track closed\n"});
}

// The viewer's requests: the next frame is a key frame, at most one per
// kKeyFrameRequestGap after the last key frame, and a request in between is
// served when it has passed, not dropped.
TEST(H264Loop, KeyFrameRequestsMakeAtMostOneKeyFramePerGap) {
    LogLines log;
    Fixture fx;
    ScriptedEncoders enc;
    // Before the encoder's own first key frame.
    const auto start = std::chrono::steady_clock::now();
    auto run = fx.start(enc);
    ASSERT_TRUE(fx.track.waitForSamples(1));
    // A burst of requests within the first gap after the encoder's own key frame.
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(fx.track.requestKeyFrame());
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "encode 1600x900 key") >= 2; }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kKeyFrameRequestGap)
        << "served only once the gap had passed";
    // Frames keep coming for more than another gap: no further key frame.
    ASSERT_TRUE(samplesFor(fx.track, 2 * kKeyFrameRequestGap));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    EXPECT_EQ(enc.count("encode 1600x900 key"), 2u);
}

// The target bit rate: asked every kBitratePollGap with the loop's track,
// handed over when it changes, 0 ignored, and a new encoder gets the last
// known one before its first frame.
TEST(H264Loop, TheTargetBitrateReachesTheEncoder) {
    LogLines log;
    Fixture fx;
    std::atomic<int64_t> target{0};
    std::atomic<int> asked{0};
    std::atomic<const rtc::VideoTrack*> askedWith{nullptr};
    fx.config.targetBitrate = [&](const rtc::VideoTrack& t) {
        asked.fetch_add(1);
        askedWith = &t;
        return target.load();
    };
    ScriptedEncoders enc;
    auto run = fx.start(enc);
    ASSERT_TRUE(fx.track.waitForSamples(3));
    EXPECT_EQ(enc.count("rate"), 0u) << "nothing known yet";
    target = 1'500'000;
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "rate 1500000") == 1; }));
    target = 0;  // unknown again: the encoder keeps its rate
    ASSERT_TRUE(samplesFor(fx.track, 2 * kBitratePollGap));
    target = 700'000;
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "rate 700000") == 1; }));
    const auto pollsBefore = asked.load();
    const auto t0 = std::chrono::steady_clock::now();
    fx.display = 1;  // a new encoder
    ASSERT_TRUE(enc.waitFor([](const auto& e) { return countOf(e, "encode 1280x1024") >= 1; }));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    auto events = enc.events();
    auto created = std::find(events.begin(), events.end(), "create 1280x1024");
    ASSERT_NE(created, events.end());
    ASSERT_LT(created + 2, events.end());
    EXPECT_EQ(created[1], "rate 700000");
    EXPECT_EQ(created[2], "encode 1280x1024 key");
    EXPECT_EQ(enc.count("rate"), 3u);
    EXPECT_EQ(askedWith.load(), &fx.track);
    EXPECT_LE(asked.load() - pollsBefore, elapsed / kBitratePollGap + 2) << "polled too often";
    EXPECT_TRUE(log.lines().empty());
}

// The real encoder in the loop: the recording (every sample) is one H.264
// stream that ffmpeg decodes, frame for frame, across a size change.
TEST(H264Loop, TheRealEncoderStreamsWhatFFmpegDecodes) {
    TempDir tmp("qr-h264");
    LogLines log;
    Fixture fx;
    fx.config.recording = {tmp.path(), "1"};
    vencode::PlatformEncoders encoders({200, 4'000'000, vencode::kDefaultMaxBitrate});
    auto run = fx.start(encoders);
    ASSERT_TRUE(fx.track.waitForSamples(4));
    fx.display = 2;  // 1365x767, fitted to 1364x766
    const size_t at = fx.track.samples().size();
    ASSERT_TRUE(fx.track.waitForSamples(at + 4));
    run->stop();
    ASSERT_TRUE(run->endsWithin(10s));
    auto files = tmp.entries();
    ASSERT_EQ(files.size(), 1u);
    const std::string path = tmp.file(files[0]);
    std::string all;
    for (const auto& s : fx.track.samples()) {
        ASSERT_TRUE(std::equal(std::begin(kAudMarker), std::end(kAudMarker), s.data.begin()));
        EXPECT_EQ(s.durationNs, 5'000'000);
        all.append(s.data.begin(), s.data.end());
    }
    EXPECT_EQ(fileText(path), all);
    testsupport::Child::Options o;
    o.searchPath = true;
    testsupport::Child ff(
        {"ffprobe", "-v", "error", "-show_entries", "frame=width,height", "-of", "csv=p=0", path},
        o);
    ff.drain(60s);
    ASSERT_EQ(ff.wait(60s), 0);
    // One "width,height" line per frame (a frame with side data has a comma
    // and an empty line more).
    std::vector<std::string> sizes;
    std::istringstream lines(ff.text(testsupport::Output::Out));
    for (std::string l; std::getline(lines, l);)
        if (!l.empty()) sizes.push_back(l.ends_with(",") ? l.substr(0, l.size() - 1) : l);
    ASSERT_EQ(sizes.size(), fx.track.samples().size());
    EXPECT_EQ(sizes.front(), "1600,900");
    EXPECT_EQ(sizes.back(), "1364,766");
    EXPECT_TRUE(std::is_partitioned(sizes.begin(), sizes.end(),
                                    [](const std::string& s) { return s == "1600,900"; }));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"recording session to " + path + "\n"});
}

}  // namespace
}  // namespace qr::video
