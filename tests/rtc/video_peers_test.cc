// Our H.264 track against real receivers: headless Chromium and aiortc
// (with PyAV) decode a real libx264 stream at 1600x900 that we packetise,
// protect and send at the stream's frame rate; once also with 3 % of the
// RTP/RTCP we send dropped inside the namespace, repaired by NACK and RTX.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback_pair.h"
#include "peers/peer_process.h"
#include "support/child.h"
#include "support/peer_signaling.h"
#include "support/temp_dir.h"

namespace qr::rtc::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedBuild = true;
#else
constexpr bool kSanitizedBuild = false;
#endif

using testpeer::Json;
using testpeer::PeerProcess;
using Bytes = std::vector<uint8_t>;

constexpr auto kStart = 40s;
constexpr auto kEvent = 20s;
constexpr int kWidth = 1600, kHeight = 900;

// A real encoder's stream, as the agent's ffmpeg pipeline writes it.
Bytes encode(const testsupport::TempDir& dir, int fps, int frames) {
    std::string out = dir.file("stream.h264");
    testsupport::Child::Options o;
    o.searchPath = true;
    o.out = testsupport::Stream::Null;
    o.err = testsupport::Stream::Pipe;
    testsupport::Child ffmpeg({"ffmpeg",
                               "-hide_banner",
                               "-nostdin",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=" + std::to_string(kWidth) + "x" +
                                   std::to_string(kHeight) + ":rate=" + std::to_string(fps),
                               "-frames:v",
                               std::to_string(frames),
                               "-pix_fmt",
                               "yuv420p",
                               "-c:v",
                               "libx264",
                               "-profile:v",
                               "baseline",
                               "-preset",
                               "veryfast",
                               "-tune",
                               "zerolatency",
                               "-x264-params",
                               "slices=4",
                               "-g",
                               std::to_string(fps * 2),
                               "-bsf:v",
                               "h264_metadata=aud=insert",
                               "-f",
                               "h264",
                               "-y",
                               out},
                              o);
    EXPECT_TRUE(ffmpeg.started()) << ffmpeg.startError();
    auto status = ffmpeg.wait(std::chrono::seconds(120));
    EXPECT_EQ(status, 0) << ffmpeg.text(testsupport::Output::Err);
    std::ifstream in(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Access units, cut in front of each access unit delimiter (00 00 00 01 09).
std::vector<Bytes> accessUnits(const Bytes& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 5 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9)
            starts.push_back(i);
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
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
        uint64_t total = 0;
        std::istringstream in(c.text(testsupport::Output::Out));
        std::string word, last;
        while (in >> word) {
            if (last == "packets") total += std::stoull(word);
            last = word;
        }
        return total;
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
    std::vector<Bytes> units = accessUnits(encode(dir, c.fps, frames));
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
    for (int i = 0; i < frames; ++i) {
        // Paced like the encoder: one access unit per frame gap.
        std::this_thread::sleep_until(begin + std::chrono::nanoseconds(gapNs * i));
        Error we = track->writeSample(units[static_cast<size_t>(i)], gapNs);
        ASSERT_FALSE(we) << we.text();
    }
    const double want = frames * (c.lossPercent > 0 ? 0.95 : 0.98);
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
              << ours.rttSeconds << " s"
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
            EXPECT_EQ((*video)["freezeCount"].get<int>(), 0);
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
