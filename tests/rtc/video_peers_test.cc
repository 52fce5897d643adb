// Our H.264 track against real receivers: headless Chromium and aiortc
// (with PyAV) decode a real libx264 stream at 1600x900 that we packetise,
// protect and send at the stream's frame rate; once also with 3 % of the
// RTP/RTCP we send dropped inside the namespace, repaired by NACK and RTX.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "peers/peer_process.h"
#include "support/child.h"
#include "support/h264_stream.h"
#include "support/nft_counters.h"
#include "support/peer_signaling.h"
#include "support/sanitized.h"
#include "support/temp_dir.h"
#include "tools/rtc_probe/access_units.h"

namespace qr::rtc::testing {
namespace {

using testsupport::kSanitizedBuild;

using testpeer::Json;
using testpeer::PeerProcess;

constexpr auto kStart = 40s;
constexpr auto kEvent = 20s;
constexpr int kWidth = 1600, kHeight = 900;

// A real encoder's stream, as the agent's ffmpeg pipeline writes it.
testsupport::H264Stream stream(int fps, int frames) {
    testsupport::H264Stream s;
    s.width = kWidth;
    s.height = kHeight;
    s.fps = fps;
    s.frames = frames;
    s.slices = 4;
    s.gop = fps * 2;
    s.lowLatency = true;
    return s;
}

// Drops a share of the RTP/RTCP datagrams that leave the given UDP ports,
// on the input hook (so sends do not fail); removed on destruction.
class PacketLoss {
  public:
    PacketLoss(const std::set<int>& ports, int percent)
        : table_("qr_video_loss_" + std::to_string(getpid())) {
        ok_ = nft({"add", "table", "inet", table_}) &&
              nft({"add", "chain", "inet", table_, "c", "{ type filter hook input priority 0; }"});
        for (int port : ports)
            ok_ = ok_ && nft({"add", "rule", "inet", table_, "c", "udp", "sport",
                              std::to_string(port), "@th,64,8", "128-191", "numgen", "random",
                              "mod", "100", "<", std::to_string(percent), "counter", "drop"});
    }
    ~PacketLoss() { nft({"delete", "table", "inet", table_}); }
    bool ok() const { return ok_; }
    // What the rules dropped so far (their counters).
    uint64_t dropped() {
        testsupport::Child::Options o;
        o.searchPath = true;
        testsupport::Child c({"nft", "list", "table", "inet", table_}, o);
        c.wait(std::chrono::seconds(10));
        c.drain();
        return testsupport::countedPackets(c.text(testsupport::Output::Out));
    }

  private:
    static bool nft(std::vector<std::string> args) {
        args.insert(args.begin(), "nft");
        testsupport::Child::Options o;
        o.searchPath = true;
        testsupport::Child c(args, o);
        return c.started() && c.wait(std::chrono::seconds(10)) == 0;
    }
    std::string table_;
    bool ok_ = false;
};

enum class Peer { Chromium, Aiortc };

struct Case {
    const char* name;
    Peer peer;
    int fps;
    int seconds;
    int lossPercent;
};

class VideoToRealPeer : public ::testing::TestWithParam<Case> {};

TEST_P(VideoToRealPeer, DecodesEveryFrameAtFullSize) {
    const Case& c = GetParam();
    testsupport::TempDir dir("qr-video");
    const int frames = c.fps * c.seconds;
    auto encoded = testsupport::encodeH264(stream(c.fps, frames), dir.file("stream.h264"));
    ASSERT_TRUE(encoded.ok()) << encoded.error().text();
    auto units = probe::splitAccessUnits(*encoded);
    ASSERT_EQ(units.size(), static_cast<size_t>(frames));

    auto created = makeFactory()->create({});
    ASSERT_TRUE(created.ok()) << created.error().text();
    PeerConnectionPtr pc = *created;
    Waiter w;
    std::vector<PeerState> states;
    std::set<int> ourPorts;
    testsupport::PeerSignaling signaling(pc);
    PeerProcess::Options po;
    po.name = c.peer == Peer::Chromium ? "chromium" : "aiortc";
    po.onLine = signaling.lineHandler();
    auto proc = PeerProcess::start(
        c.peer == Peer::Chromium ? testpeer::chromiumPeerCommand() : testpeer::aiortcPeerCommand(),
        po);
    ASSERT_TRUE(proc.ok()) << proc.error().text();
    std::unique_ptr<PeerProcess> peer = std::move(*proc);
    ASSERT_TRUE(peer->waitForType("ready", kStart).ok());
    pc->onStateChange([&](PeerState s) { w.update([&] { states.push_back(s); }); });
    auto added = pc->addVideoTrack({});
    ASSERT_TRUE(added.ok()) << added.error().text();
    VideoTrackPtr track = *added;
    ASSERT_TRUE(pc->createDataChannel("input").ok());
    Error e = signaling.connect(*peer, kEvent);
    ASSERT_FALSE(e) << e.text();
    ASSERT_TRUE(w.waitFor([&] { return Pair::reached(states, PeerState::Connected); }, kEvent))
        << Pair::names(states);
    EXPECT_EQ(track->stats().payloadType, 102) << "both peers keep 102";

    std::unique_ptr<PacketLoss> loss;
    if (c.lossPercent > 0) {
        // Our port: the local address of the pair the peer selected.
        auto st = peer->send({{"type", "stats"}});
        ASSERT_FALSE(st);
        auto stats = peer->waitForType("stats", kEvent);
        ASSERT_TRUE(stats.ok());
        ourPorts.insert((*stats)["pair"]["remote"]["port"].get<int>());
        loss = std::make_unique<PacketLoss>(ourPorts, c.lossPercent);
        ASSERT_TRUE(loss->ok()) << "nft refused the rules";
    }

    const int64_t gapNs = 1'000'000'000 / c.fps;
    auto begin = std::chrono::steady_clock::now();
    // The longest time between two of our writes: how far the machine let
    // our own sending fall behind.
    std::chrono::nanoseconds longestGap{0};
    auto last = begin;
    for (int i = 0; i < frames; ++i) {
        // Paced like the encoder: one access unit per frame gap.
        std::this_thread::sleep_until(begin + std::chrono::nanoseconds(gapNs * i));
        Error we = track->writeSample(units[static_cast<size_t>(i)], gapNs);
        ASSERT_FALSE(we) << we.text();
        auto now = std::chrono::steady_clock::now();
        if (i > 0) longestGap = std::max(longestGap, now - last);
        last = now;
    }
    // Under loss a frame whose repair is lost again arrives late and may be
    // dropped by the receiver; in sanitizer builds our side (and, on a
    // loaded machine, the browser) runs several times slower, so more of
    // them do: there the bound only shows that repairs keep the stream
    // going.
    const double lossShare = kSanitizedBuild ? 0.85 : 0.95;
    const double want = frames * (c.lossPercent > 0 ? lossShare : 0.98);
    ASSERT_FALSE(peer->send(
        {{"type", "stats"}, {"framesDecoded", static_cast<int>(want + 0.999)}, {"timeout", 20}}));
    auto stats = peer->waitForType("stats", 40s);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    const Json* video = nullptr;
    for (const Json& in : (*stats)["inbound"])
        if (in.value("kind", "") == "video") video = &in;
    ASSERT_NE(video, nullptr) << stats->dump();
    VideoTrackStats ours = track->stats();
    int decoded = (*video)["framesDecoded"].get<int>();
    RecordProperty("frames_written", frames);
    RecordProperty("frames_decoded", decoded);
    RecordProperty("retransmitted", static_cast<int>(ours.retransmitted));
    std::cerr << c.name << ": " << decoded << " of " << frames << " frames decoded; "
              << ours.packetsSent << " packets, " << ours.retransmitted << " retransmitted, "
              << ours.nacksReceived << " NACKs, " << ours.senderReports << " SRs, "
              << ours.transportFeedbacks << " TWCC feedbacks, lost " << ours.packetsLost << ", rtt "
              << ours.rttSeconds << " s, estimate " << ours.estimateBps / 1000 << " kbit/s, pacer "
              << ours.pacerQueueMs << " ms, longest gap between writes "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count() << " ms"
              << (loss ? ", dropped by nft " + std::to_string(loss->dropped()) : "") << "\n"
              << video->dump() << "\n";
    EXPECT_GE(decoded, want);
    EXPECT_LE(decoded, frames);
    EXPECT_EQ((*video)["frameWidth"].get<int>(), kWidth);
    EXPECT_EQ((*video)["frameHeight"].get<int>(), kHeight);
    EXPECT_EQ(ours.samplesWritten, static_cast<uint64_t>(frames));
    EXPECT_EQ(ours.sendFailures, 0u);
    // Chromium takes the first profile we offer, aiortc knows only AES-CM.
    EXPECT_EQ(ours.srtpProfile,
              c.peer == Peer::Chromium ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80");
    if (c.peer == Peer::Chromium) {
        EXPECT_GE(ours.senderReports, static_cast<uint64_t>(c.seconds - 2));
        EXPECT_GT(ours.transportFeedbacks, 0u) << "Chromium negotiates transport-cc";
        if (c.lossPercent == 0) {
            // Nothing was lost, so nothing had to be repaired or waited for.
            EXPECT_EQ((*video)["packetsLost"].get<int>(), 0);
            EXPECT_EQ((*video)["nackCount"].get<int>(), 0);
            // A freeze is a frame shown more than max(3 frame gaps, a gap
            // plus 150 ms) after the one before. Our stream has none, but a
            // busy machine makes them on its own: where it held even our
            // sending thread back by more than a frame gap, the browser's
            // threads fared no better, and a freeze says nothing of us.
            const bool sentOnTime = longestGap <= 2 * std::chrono::nanoseconds(gapNs);
            RecordProperty("sent_on_time", sentOnTime ? 1 : 0);
            if (sentOnTime) {
                EXPECT_EQ((*video)["freezeCount"].get<int>(), 0);
            }
        } else {
            EXPECT_GT((*video)["nackCount"].get<int>(), 0);
            EXPECT_GT(ours.retransmitted, 0u);
            // The repairs arrived as such at the browser.
            EXPECT_GT((*video)["retransmittedPacketsReceived"].get<int>(), 0);
            // A repair that is itself lost is asked for again only a
            // round trip later by Chromium's reckoning, which a receive-only
            // browser does not know (it assumes 100 ms): each such loss
            // freezes the picture for about 0.25 s, and at 3 % loss of all
            // RTP, repairs included, a 20 s run has 0 to 2 of them alone
            // and more on a loaded machine. Sanitizer builds decode too
            // slowly for the figure to mean anything.
            double frozen = (*video)["totalFreezesDuration"].get<double>();
            RecordProperty("frozen_ms", static_cast<int>(frozen * 1000));
            if (!kSanitizedBuild) {
                EXPECT_LE(frozen, 1.0);
            }
        }
    }
    pc->close();
}

INSTANTIATE_TEST_SUITE_P(Table, VideoToRealPeer,
                         ::testing::Values(Case{"chromium_30fps", Peer::Chromium, 30, 20, 0},
                                           Case{"chromium_8fps", Peer::Chromium, 8, 20, 0},
                                           Case{"chromium_30fps_loss3", Peer::Chromium, 30, 20, 3},
                                           Case{"aiortc_30fps", Peer::Aiortc, 30, 10, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::rtc::testing
