// The probe's helpers: access units cut at their delimiters (a table, and a
// real ffmpeg stream), and the video sender's schedule against a fake track.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "support/h264_stream.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/watched.h"
#include "tools/rtc_probe/access_units.h"
#include "tools/rtc_probe/video_sender.h"

namespace qr::rtc::probe {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

struct SplitCase {
    const char* name;
    Bytes stream;
    std::vector<Bytes> units;
};

const Bytes kAud = {0, 0, 0, 1, 9, 0xf0};
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AccessUnits, CutBeforeEachDelimiter) {
    const Bytes sps = {0, 0, 0, 1, 0x67, 0x42, 0, 0x1f};
    const Bytes slice3 = {0, 0, 1, 0x65, 0x88, 0x84};  // a 3-byte start code
    const Bytes slice = {0, 0, 0, 1, 0x41, 0x9a, 0, 0, 0};
    const SplitCase cases[] = {
        {"empty", {}, {}},
        {"no delimiter", cat({sps, slice}), {}},
        {"one unit", cat({kAud, sps, slice3}), {cat({kAud, sps, slice3})}},
        {"two units",
         cat({kAud, sps, slice3, kAud, slice}),
         {cat({kAud, sps, slice3}), cat({kAud, slice})}},
        // A delimiter right after trailing zeros of a slice still starts
        // at its own 00 00 00 01.
        {"trailing zeros", cat({kAud, slice, kAud}), {cat({kAud, slice}), kAud}},
        {"bytes before the first", cat({sps, kAud, slice}), {cat({sps, kAud, slice})}},
        // 00 00 01 09 is no 4-byte start code: the agent's encoder never
        // writes it, and it does not cut.
        {"3-byte delimiter",
         cat({kAud, slice3, {0, 0, 1, 9, 0xf0}}),
         {cat({kAud, slice3, {0, 0, 1, 9, 0xf0}})}},
        {"type 9 with the forbidden bit",
         cat({kAud, {0, 0, 0, 1, 0x89}}),
         {cat({kAud, {0, 0, 0, 1, 0x89}})}},
        {"delimiter at the very end", cat({kAud, {0, 0, 0, 1, 9}}), {kAud, {0, 0, 0, 1, 9}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto units = splitAccessUnits(c.stream);
        ASSERT_EQ(units.size(), c.units.size());
        for (size_t i = 0; i < units.size(); ++i)
            EXPECT_EQ(Bytes(units[i].begin(), units[i].end()), c.units[i]) << i;
    }
}

TEST(AccessUnits, OnePerFrameOfARealEncoderWithSlices) {
    testsupport::TempDir dir("qr-probe-units");
    testsupport::H264Stream s;
    s.frames = 40;
    s.slices = 4;
    s.gop = 10;
    auto encoded = testsupport::encodeH264(s, dir.file("s.h264"));
    ASSERT_TRUE(encoded.ok()) << encoded.error().text();
    const Bytes& stream = *encoded;
    auto units = splitAccessUnits(stream);
    ASSERT_EQ(units.size(), 40u);
    size_t total = 0;
    for (const auto& u : units) {
        ASSERT_GE(u.size(), 6u);
        EXPECT_EQ(Bytes(u.begin(), u.begin() + 5), Bytes({0, 0, 0, 1, 9}));
        total += u.size();
    }
    EXPECT_EQ(total, stream.size()) << "every byte in some unit";
}

// Records the writes; fails from the n-th on when asked.
class FakeTrack : public VideoTrack {
  public:
    explicit FakeTrack(int failFrom = -1) : failFrom_(failFrom) {}
    std::string id() const override { return "video"; }
    std::string streamId() const override { return "screen"; }
    Error writeSample(std::span<const uint8_t> au, int64_t durationNs) override {
        std::lock_guard<std::mutex> lock(m_);
        if (failFrom_ >= 0 && static_cast<int>(writes.size()) >= failFrom_)
            return Error("video track: closed");
        writes.push_back({Bytes(au.begin(), au.end()), durationNs, Clock::now()});
        return {};
    }
    VideoTrackStats stats() const override { return {}; }
    VideoCodec codec() const override { return VideoCodec::H264; }
    void onKeyFrameRequest(std::function<void()>) override {}

    using Clock = std::chrono::steady_clock;
    struct Write {
        Bytes unit;
        int64_t durationNs;
        Clock::time_point at;
    };
    std::vector<Write> taken() {
        std::lock_guard<std::mutex> lock(m_);
        return writes;
    }

  private:
    std::mutex m_;
    std::vector<Write> writes;
    int failFrom_;
};

// The done hook's outcome, waited for with a deadline.
struct Done {
    struct Outcome {
        int calls = 0;
        std::string failure;
    };
    testsupport::Watched<Outcome> outcome;
    VideoSender::DoneHook hook() {
        return [this](const Error& e) {
            outcome.update([&](Outcome& o) {
                ++o.calls;
                o.failure = e ? e.text() : "";
            });
        };
    }
    bool wait(std::chrono::seconds s) {
        return outcome.waitFor([](const Outcome& o) { return o.calls > 0; }, s);
    }
    int calls() const { return outcome.get().calls; }
    std::string failure() const { return outcome.get().failure; }
};

TEST(VideoSender, WritesEachUnitOnScheduleThenReportsDone) {
    const Bytes a = {1}, b = {2, 2}, c = {3, 3, 3};
    auto track = std::make_shared<FakeTrack>();
    VideoPlan plan;
    plan.units = {a, b, c};
    plan.fps = 50;
    std::vector<uint64_t> indices;
    Done done;
    VideoSender sender(
        track, plan, [&](uint64_t i, VideoSender::WallClock::time_point) { indices.push_back(i); },
        done.hook());
    EXPECT_EQ(sender.durationNs(), 20'000'000);
    auto started = FakeTrack::Clock::now();
    sender.start();
    sender.start();  // once only
    ASSERT_TRUE(done.wait(10s));
    EXPECT_EQ(done.failure(), "");
    auto w = track->taken();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].unit, a);
    EXPECT_EQ(w[2].unit, c);
    for (const auto& x : w) EXPECT_EQ(x.durationNs, 20'000'000);
    // Never before its time (i / fps after the start); lateness is load.
    EXPECT_GE(w[1].at - started, 20ms);
    EXPECT_GE(w[2].at - started, 40ms);
    EXPECT_EQ(indices, (std::vector<uint64_t>{0, 1, 2}));
    EXPECT_EQ(sender.written(), 3u);
    EXPECT_EQ(done.calls(), 1);
}

TEST(VideoSender, LoopsUntilStoppedAndAStopSkipsTheDoneHook) {
    const Bytes a = {1}, b = {2};
    auto track = std::make_shared<FakeTrack>();
    VideoPlan plan;
    plan.units = {a, b};
    plan.fps = 200;
    plan.loop = true;
    Done done;
    testsupport::Watched<uint64_t> last{0};
    VideoSender sender(
        track, plan,
        [&](uint64_t i, VideoSender::WallClock::time_point) {
            last.update([&](uint64_t& v) { v = i; });
        },
        done.hook());
    sender.start();
    ASSERT_TRUE(last.waitFor([](uint64_t v) { return v >= 5; }, 10s));
    sender.stop();
    auto w = track->taken();
    ASSERT_GE(w.size(), 6u);
    for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i].unit, i % 2 ? b : a) << i;
    EXPECT_EQ(done.calls(), 0);
    sender.stop();  // twice is harmless
}

TEST(VideoSender, AFailedWriteEndsTheVideoWithItsError) {
    const Bytes a = {1};
    auto track = std::make_shared<FakeTrack>(2);
    VideoPlan plan;
    plan.units = {a};
    plan.fps = 100;
    plan.loop = true;
    plan.linger = 10s;  // not for a failure
    Done done;
    VideoSender sender(track, plan, {}, done.hook());
    sender.start();
    ASSERT_TRUE(done.wait(5s));
    EXPECT_EQ(done.failure(), "video track: closed");
    EXPECT_EQ(sender.written(), 2u);
}

TEST(VideoSender, AStopInterruptsTheWaitForALateUnit) {
    const Bytes a = {1};
    auto track = std::make_shared<FakeTrack>();
    VideoPlan plan;
    plan.units = {a, a};
    plan.fps = 0.01;  // the second unit would come after 100 s
    VideoSender sender(track, plan);
    sender.start();
    auto start = std::chrono::steady_clock::now();
    // The first write is immediate; then the sender waits.
    testsupport::waitUntil([&] { return sender.written() != 0; }, 10s);
    sender.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(sender.written(), 1u);
}

}  // namespace
}  // namespace qr::rtc::probe
