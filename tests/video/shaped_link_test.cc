// The in-process H.264 back end to headless Chromium across a real shaped
// path (2 Mbit/s each way, 40 ms round trip: tbf and a vde wire between two
// network namespaces) with a desktop that changes all the time: the
// latency from sample written to frame presented and the freezes, with the
// ffmpeg back end on the same kind of path printed beside it as the
// reference; and a key frame whose packets are dropped on the way, which
// Chromium's PLI must repair.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

#include "support/child.h"
#include "support/nft_counters.h"
#include "support/sanitized.h"
#include "viewer_session.h"

namespace qr::video {
namespace {

using namespace std::chrono_literals;
using testing::Backend;
using testing::Figures;
using testing::SessionConfig;
using testing::ViewerSession;

using testsupport::kSanitizedBuild;

constexpr int kFps = 15;
constexpr testpeer::ShapedPath::Options kDsl{2000, 20, 500};

void print(const char* what, const Figures& f, const rtc::VideoTrackStats& ours,
           const testpeer::ShapedPath::Counters& link) {
    std::cerr << what << ": " << f.presented << " of " << f.written
              << " frames presented; written -> presented median " << f.p50 << " ms, p95 " << f.p95
              << " ms, max " << f.max << " ms; longest freeze " << f.longestFreeze
              << " ms; estimate " << ours.estimateBps / 1000 << " kbit/s, skipped "
              << ours.skippedFrames << ", forced key frames " << ours.forcedKeyFrames
              << ", retransmitted " << ours.retransmitted << ", send failures " << ours.sendFailures
              << ", PLIs " << ours.plisReceived << "; the shaper passed " << link.packetsSent
              << " packets and dropped " << link.dropped << "\n";
}

struct Streamed {
    Figures all, steady;  // from the first sample, and after its first 5 s
    rtc::VideoTrackStats ours;
    testpeer::ShapedPath::Counters link;
    testpeer::Json inbound;
};

Streamed stream(Backend backend, std::chrono::seconds seconds) {
    Streamed r;
    auto s = ViewerSession::open(SessionConfig{backend, kFps, kDsl});
    EXPECT_TRUE(s.ok()) << s.error().text();
    if (!s.ok()) return r;
    (*s)->startStreaming();
    std::this_thread::sleep_for(seconds);  // the run's length, not a wait for an event
    (*s)->stopStreaming();
    // The last frames on their way through the queue.
    std::this_thread::sleep_for(1s);
    auto shown = (*s)->presented();
    EXPECT_TRUE(shown.ok()) << shown.error().text();
    if (!shown.ok()) return r;
    const auto written = (*s)->track().written();
    EXPECT_FALSE(written.empty());
    if (written.empty()) return r;
    const double first = written.front().wallMs, last = written.back().wallMs + 1;
    r.all = testing::figures(written, *shown, first, last);
    r.steady = testing::figures(written, *shown, first + 5000, last);
    r.ours = (*s)->ourStats();
    r.link = (*s)->path()->outbound();
    if (auto in = (*s)->inbound()) r.inbound = *in;
    return r;
}

TEST(ShapedLink, InProcessKeepsLatencyAndFreezesBoundedAt2Mbits) {
    Streamed ours = stream(Backend::InProcess, 20s);
    print("in-process, all", ours.all, ours.ours, ours.link);
    print("in-process, after 5 s", ours.steady, ours.ours, ours.link);
    std::cerr << "chromium: " << ours.inbound.dump() << "\n";
    // The reference: the ffmpeg back end (fixed quality, no rate cap) on the
    // same kind of path, recorded, not judged.
    Streamed ref = stream(Backend::FFmpeg, 10s);
    print("reference ffmpeg, all", ref.all, ref.ours, ref.link);
    print("reference ffmpeg, after 5 s", ref.steady, ref.ours, ref.link);
    std::cerr << "chromium: " << ref.inbound.dump() << "\n";
    RecordProperty("p95_ms", static_cast<int>(ours.steady.p95));
    RecordProperty("freeze_ms", static_cast<int>(ours.steady.longestFreeze));
    RecordProperty("reference_p95_ms", static_cast<int>(ref.steady.p95));

    ASSERT_GT(ours.steady.written, 0u);
    // Most frames written are shown: the bound below is not met by showing few.
    EXPECT_GE(ours.steady.presented, ours.steady.written * 8 / 10);
    if (!kSanitizedBuild) {
        // Sanitized builds encode several times slower than the frame rate.
        EXPECT_LT(ours.steady.p95, 300);
        EXPECT_LE(ours.steady.longestFreeze, 500);
        EXPECT_LE(ours.all.longestFreeze, 500);
    }
    EXPECT_GT(ours.ours.transportFeedbacks, 0u);
}

// Drops (on the peer's way in) every packet that carries the RTP timestamp
// of one frame, retransmissions included, for as long as it lives.
class FrameDrop {
  public:
    FrameDrop(testpeer::ShapedPath& path, int ourPort) : path_(path), port_(ourPort) {
        ok_ = !testpeer::runCommand(path_.inPeer(
            {"nft",
             "add table inet qr; add chain inet qr c { type filter hook input priority 0; "
             "}"}));
    }
    // The frame of `rtp`, found within half a millisecond of it.
    bool drop(uint32_t rtp) {
        const uint32_t lo = rtp - 45, hi = rtp + 45;
        if (lo > hi) return false;  // wrapped: a test of a 1-in-10^5 chance
        return ok_ &&
               !testpeer::runCommand(path_.inPeer(
                   {"nft", "add rule inet qr c udp sport " + std::to_string(port_) + " @th,96,32 " +
                               std::to_string(lo) + "-" + std::to_string(hi) + " counter drop"}));
    }
    uint64_t dropped() const {
        testsupport::Child::Options o;
        o.searchPath = true;
        testsupport::Child c(path_.inPeer({"nft", "list", "table", "inet", "qr"}), o);
        c.wait(std::chrono::seconds(10));
        c.drain();
        return testsupport::countedPackets(c.text(testsupport::Output::Out));
    }
    bool ok() const { return ok_; }

  private:
    testpeer::ShapedPath& path_;
    int port_;
    bool ok_ = false;
};

TEST(ShapedLink, LostKeyFrameRepairedAfterPli) {
    auto s = ViewerSession::open(SessionConfig{Backend::InProcess, kFps, kDsl});
    ASSERT_TRUE(s.ok()) << s.error().text();
    ViewerSession& session = **s;
    auto st = session.stats();
    ASSERT_TRUE(st.ok()) << st.error().text();
    FrameDrop drop(*session.path(), (*st)["pair"]["remote"]["port"].get<int>());
    ASSERT_TRUE(drop.ok());
    session.startStreaming();
    // Past the start, so that the estimate has settled.
    std::this_thread::sleep_for(4s);
    std::atomic<uint32_t> dropped{0};
    session.track().dropNextKeyFrame([&](uint32_t rtp) {
        if (drop.drop(rtp)) dropped = rtp;
    });
    const double askedMs = testing::wallMs();
    ASSERT_TRUE(session.track().askForKeyFrame());
    // Chromium's first request after our key frame was lost.
    auto pliAfter = [&] {
        for (double t : session.track().requests())
            if (t > askedMs) return t;
        return 0.0;
    };
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (pliAfter() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);  // polls the track's notes; no event to wait on
    const double pliMs = pliAfter();
    ASSERT_GT(pliMs, 0) << "no PLI within 10 s of a lost key frame";
    std::this_thread::sleep_for(2s);
    session.stopStreaming();
    std::this_thread::sleep_for(1s);
    auto shown = session.presented();
    ASSERT_TRUE(shown.ok()) << shown.error().text();
    ASSERT_NE(dropped.load(), 0u) << "the drop rule was not installed";
    EXPECT_GT(drop.dropped(), 0u);

    const auto written = session.track().written();
    // The key frame that answered the PLI, and when it was shown.
    const testing::TimedTrack::Written* answer = nullptr;
    for (const auto& w : written)
        if (w.idr && w.wallMs > pliMs) {
            answer = &w;
            break;
        }
    ASSERT_NE(answer, nullptr) << "no key frame after the PLI";
    double shownMs = 0, droppedShown = 0;
    for (const auto& p : *shown) {
        if (p.rtp == answer->rtp && shownMs == 0) shownMs = p.presentedMs;
        if (p.rtp == dropped.load()) droppedShown = p.presentedMs;
    }
    EXPECT_EQ(droppedShown, 0) << "the dropped key frame was shown";
    ASSERT_GT(shownMs, 0) << "the key frame answering the PLI was never shown";
    const rtc::VideoTrackStats ours = session.ourStats();
    const double rttMs = ours.rttSeconds > 0 ? ours.rttSeconds * 1000 : 40;
    const double gapMs = 1000.0 / kFps;
    // The key frame itself takes its size at the link's rate to cross it.
    const double serialMs = static_cast<double>(answer->bytes) * 8 / kDsl.rateKbit;
    const double recoveryMs = shownMs - pliMs + rttMs / 2;  // from the PLI's sending
    std::cerr << "PLI " << pliMs - askedMs << " ms after the lost key frame was asked for; "
              << "picture back " << recoveryMs << " ms after the PLI left Chromium (rtt " << rttMs
              << " ms, frame gap " << gapMs << " ms, key frame " << answer->bytes
              << " bytes = " << serialMs << " ms at the link's rate); dropped " << drop.dropped()
              << " packets\n";
    RecordProperty("recovery_ms", static_cast<int>(recoveryMs));
    if (!kSanitizedBuild) {
        // One round trip and one frame, plus the key frame's own time on
        // the wire and one display refresh with the decode.
        EXPECT_LE(recoveryMs, rttMs + gapMs + serialMs + 50);
    }
}

}  // namespace
}  // namespace qr::video
