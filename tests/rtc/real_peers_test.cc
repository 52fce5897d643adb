// Our offerer against real WebRTC stacks that no one here wrote: headless
// Chromium and aiortc, started by qr_testpeer (tests/peers/README.md), on
// loopback. Each answers our offer; channels open; text and binary messages
// go both ways with content and order checked; closes are seen both ways.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "loopback_pair.h"
#include "peers/peer_process.h"
#include "peers/turn_server.h"
#include "support/h264_stream.h"
#include "support/peer_signaling.h"
#include "support/temp_dir.h"
#include "tools/rtc_probe/access_units.h"
#include "tools/rtc_probe/video_sender.h"

namespace qr::rtc::testing {
namespace {

using testpeer::Content;
using testpeer::Json;
using testpeer::pattern;
using testpeer::PeerProcess;
using testpeer::sha256Hex;

constexpr auto kStart = 40s;
constexpr auto kEvent = 20s;

enum class Peer { Chromium, Aiortc };

struct PeerInfo {
    Peer peer;
    const char* name;
    uint64_t maxMessageSize;  // what it announces in its answer
};

std::vector<std::string> command(Peer p, std::vector<std::string> args = {}) {
    return p == Peer::Chromium ? testpeer::chromiumPeerCommand(std::move(args))
                               : testpeer::aiortcPeerCommand(std::move(args));
}

// What our side of a channel received and saw.
struct ChannelLog {
    int opens = 0, closes = 0;
    std::vector<Message> messages;
};

// Our offerer, wired to a peer program: candidates both ways as they come
// (ours may reach the peer before the offer), the answer applied.
struct Session {
    PeerConnectionPtr pc;
    std::unique_ptr<PeerProcess> peer;
    Waiter w;
    std::vector<PeerState> states;
    std::map<std::string, DataChannelPtr> channels;
    std::map<std::string, ChannelLog> logs;
    bool withVideo = false;  // the video track in the offer
    VideoTrackPtr video;

    ~Session() {
        if (pc) pc->close();
    }

    void start(Peer which, const std::vector<std::string>& labels, Configuration config = {},
               Options options = {}, std::vector<std::string> peerArgs = {}) {
        auto created = makeFactory(options)->create(config);
        ASSERT_TRUE(created.ok()) << created.error().text();
        pc = *created;
        testsupport::PeerSignaling signaling(pc);
        PeerProcess::Options po;
        po.name = which == Peer::Chromium ? "chromium" : "aiortc";
        po.onLine = signaling.lineHandler();
        auto proc = PeerProcess::start(command(which, std::move(peerArgs)), po);
        ASSERT_TRUE(proc.ok()) << proc.error().text();
        peer = std::move(*proc);
        ASSERT_TRUE(peer->waitForType("ready", kStart).ok());

        pc->onStateChange([this](PeerState s) { w.update([&] { states.push_back(s); }); });
        if (withVideo) {
            auto track = pc->addVideoTrack({});
            ASSERT_TRUE(track.ok()) << track.error().text();
            video = *track;
        }
        for (const auto& l : labels) {
            auto ch = pc->createDataChannel(l);
            ASSERT_TRUE(ch.ok());
            (*ch)->onOpen([this, l] { w.update([&] { logs[l].opens++; }); });
            (*ch)->onClose([this, l] { w.update([&] { logs[l].closes++; }); });
            (*ch)->onMessage(
                [this, l](const Message& m) { w.update([&] { logs[l].messages.push_back(m); }); });
            channels[l] = *ch;
        }
        // The answer goes through the JSON form the agent decodes.
        Error e = signaling.connect(*peer, kEvent);
        ASSERT_FALSE(e) << e.text();
    }

    bool allOpen() {
        return w.waitFor(
            [&] {
                for (auto& [l, ch] : channels)
                    if (logs[l].opens != 1) return false;
                return true;
            },
            kEvent);
    }
};

class RealPeer : public ::testing::TestWithParam<PeerInfo> {};

TEST_P(RealPeer, AnswersOurOfferAndCarriesMessagesBothWaysAndSeesCloses) {
    const PeerInfo& info = GetParam();
    Session s;
    s.start(info.peer, {"input", "file", "shell"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.allOpen()) << "our channels did not all open";
    ASSERT_TRUE(s.w.waitFor([&] { return Pair::reached(s.states, PeerState::Connected); }));
    for (const char* l : {"input", "file", "shell"}) {
        auto open = s.peer->waitForType("open", l, kEvent);
        ASSERT_TRUE(open.ok()) << open.error().text();
        // We are the DTLS server (the peer answers setup:active): odd ids.
        EXPECT_EQ((*open)["id"].get<int>() % 2, 1) << l;
        EXPECT_EQ((*open)["id"].get<int>(), *s.channels[l]->id());
        EXPECT_TRUE((*open)["ordered"].get<bool>());
        EXPECT_EQ((*open)["protocol"].get<std::string>(), "");
    }
    auto& input = s.channels["input"];
    EXPECT_EQ(input->maxMessageSize(), info.maxMessageSize);

    // Peer to us: text and binary at 16 KiB and 256 KiB, in order.
    const size_t sizes[] = {16384, 262144};
    for (size_t size : sizes) {
        for (bool binary : {true, false}) {
            ASSERT_FALSE(s.peer->send({{"type", "send"},
                                       {"label", "input"},
                                       {"binary", binary},
                                       {"size", size},
                                       {"count", 3}}));
            ASSERT_TRUE(s.peer->waitForType("sent", "input", kEvent).ok());
        }
    }
    ASSERT_TRUE(s.w.waitFor([&] { return s.logs["input"].messages.size() == 12; }, kEvent));
    {
        auto held = s.w.hold();
        size_t k = 0;
        for (size_t size : sizes) {
            for (bool binary : {true, false}) {
                for (uint64_t j = 0; j < 3; ++j, ++k) {
                    const Message& m = s.logs["input"].messages[k];
                    EXPECT_EQ(m.binary, binary) << k;
                    EXPECT_EQ(m.data, pattern(size, j, binary ? Content::Binary : Content::Text))
                        << "message " << k;
                }
            }
        }
    }

    // Us to the peer: the same sizes; over its maximum the send fails.
    int expected = 0;
    for (size_t size : sizes) {
        for (int j = 0; j < 3; ++j) {
            std::string bin = pattern(size, j, Content::Binary);
            std::string txt = pattern(size, j, Content::Text);
            Error eb = s.channels["file"]->sendBinary(bin);
            Error et = s.channels["file"]->sendText(txt);
            if (size > info.maxMessageSize) {
                EXPECT_TRUE(eb) << size;
                EXPECT_TRUE(et) << size;
                continue;
            }
            ASSERT_FALSE(eb) << eb.text();
            ASSERT_FALSE(et) << et.text();
            for (const auto* bytes : {&bin, &txt}) {
                auto m = s.peer->waitForType("message", "file", kEvent);
                ASSERT_TRUE(m.ok()) << m.error().text();
                EXPECT_EQ((*m)["seq"].get<int>(), expected++);
                EXPECT_EQ((*m)["binary"].get<bool>(), bytes == &bin);
                EXPECT_EQ((*m)["size"].get<size_t>(), size);
                EXPECT_EQ((*m)["sha256"].get<std::string>(), sha256Hex(*bytes));
            }
        }
    }

    // A channel the peer opens in band reaches us through onDataChannel,
    // with the peer's (DTLS client) parity.
    DataChannelPtr theirs;
    int theirOpens = 0;
    std::vector<Message> theirMessages;
    s.pc->onDataChannel([&](DataChannelPtr ch) {
        ch->onOpen([&] { s.w.update([&] { theirOpens++; }); });
        ch->onMessage([&](const Message& m) { s.w.update([&] { theirMessages.push_back(m); }); });
        s.w.update([&] { theirs = ch; });
    });
    ASSERT_FALSE(s.peer->send({{"type", "create"}, {"label", "viewer-made"}}));
    ASSERT_TRUE(s.peer->waitForType("open", "viewer-made", kEvent).ok());
    ASSERT_TRUE(s.w.waitFor([&] { return theirs && theirOpens == 1; }, kEvent));
    EXPECT_EQ(theirs->label(), "viewer-made");
    ASSERT_TRUE(theirs->id());
    EXPECT_EQ(*theirs->id() % 2, 0);
    ASSERT_FALSE(s.peer->send({{"type", "send"}, {"label", "viewer-made"}, {"text", "hello"}}));
    ASSERT_TRUE(s.w.waitFor([&] { return theirMessages.size() == 1; }, kEvent));
    EXPECT_EQ(theirMessages[0].data, "hello");
    ASSERT_FALSE(theirs->sendBinary("\x01\x02"));
    auto back = s.peer->waitForType("message", "viewer-made", kEvent);
    ASSERT_TRUE(back.ok()) << back.error().text();
    EXPECT_TRUE((*back)["binary"].get<bool>());

    // Our close reaches the peer; the peer's close reaches us, once each.
    s.channels["file"]->close();
    ASSERT_TRUE(s.peer->waitForType("close", "file", kEvent).ok());
    ASSERT_FALSE(s.peer->send({{"type", "close"}, {"label", "shell"}}));
    ASSERT_TRUE(s.w.waitFor(
        [&] { return s.logs["shell"].closes == 1 && s.logs["file"].closes == 1; }, kEvent));
    EXPECT_EQ(s.channels["shell"]->readyState(), ChannelState::Closed);
    // The rest still works.
    ASSERT_FALSE(input->sendText("still open"));
    auto last = s.peer->waitForType("message", "input", kEvent);
    ASSERT_TRUE(last.ok());
    EXPECT_EQ((*last)["text"].get<std::string>(), "still open");

    s.pc->close();
    {
        auto held = s.w.hold();
        for (auto& [l, log] : s.logs) EXPECT_EQ(log.closes, 1) << l;
        EXPECT_EQ(s.states.back(), PeerState::Closed);
    }
    auto closed = s.peer->waitForType("close", "input", kEvent);
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    auto status = s.peer->finish();
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Peers, RealPeer,
                         ::testing::Values(PeerInfo{Peer::Chromium, "chromium", 262144},
                                           PeerInfo{Peer::Aiortc, "aiortc", 65536}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

// The relay given by address, or by a host name that the layer resolves on
// its own thread.
class RealPeerTurn : public ::testing::TestWithParam<const char*> {};

TEST_P(RealPeerTurn, RelayOnlyReachesAHostCandidateBrowserThroughCoturn) {
    const std::string host = GetParam();
    auto turn = testpeer::TurnServer::start();
    ASSERT_TRUE(turn.ok()) << turn.error().text();
    Configuration config;
    for (const auto& s : turn->iceServers) {
        IceServer server;
        for (const auto& u : s["urls"]) {
            std::string url = u.get<std::string>();
            if (size_t at = url.find("127.0.0.1"); at != std::string::npos)
                url.replace(at, 9, host);
            server.urls.push_back(url);
        }
        server.username = s.value("username", "");
        server.credential = s.value("credential", "");
        config.iceServers.push_back(server);
    }
    // A STUN entry before the TURN ones: only the first STUN URL is used,
    // and every TURN URL.
    config.iceServers.insert(
        config.iceServers.begin(),
        IceServer{{"stun:" + host + ":" + std::to_string(turn->port)}, "", ""});
    Options options;
    options.candidatePolicy = CandidatePolicy::RelayOnly;

    Session s;
    s.start(Peer::Chromium, {"input"}, config, options);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.allOpen()) << "no channel through the relay";
    ASSERT_FALSE(turn->waitForAllocation(kEvent));

    ASSERT_FALSE(s.channels["input"]->sendText("via relay"));
    auto m = s.peer->waitForType("message", "input", kEvent);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ((*m)["text"].get<std::string>(), "via relay");
    ASSERT_FALSE(s.peer->send({{"type", "send"}, {"label", "input"}, {"text", "back"}}));
    ASSERT_TRUE(s.w.waitFor([&] { return !s.logs["input"].messages.empty(); }, kEvent));

    // The browser's selected pair has our relay candidate as its remote end.
    ASSERT_FALSE(s.peer->send({{"type", "stats"}}));
    auto stats = s.peer->waitForType("stats", kEvent);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    ASSERT_TRUE((*stats)["pair"].is_object()) << stats->dump();
    EXPECT_EQ((*stats)["pair"]["remote"]["candidateType"].get<std::string>(), "relay")
        << stats->dump();
    EXPECT_EQ((*stats)["pair"]["local"]["candidateType"].get<std::string>(), "host")
        << stats->dump();
}

INSTANTIATE_TEST_SUITE_P(Relay, RealPeerTurn, ::testing::Values("127.0.0.1", "localhost"),
                         [](const auto& info) {
                             return std::string(info.param) == "localhost" ? "HostName" : "Address";
                         });

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

TEST(RealPeerLoss, AVanishedBrowserIsNoticedByConsentFreshness) {
    Session s;
    s.start(Peer::Chromium, {"input"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.allOpen());
    ASSERT_TRUE(s.w.waitFor([&] { return Pair::reached(s.states, PeerState::Connected); }));
    // The browser goes away without a word: no DTLS alert, no SCTP ABORT.
    ASSERT_EQ(::kill(-s.peer->pid(), SIGKILL), 0);
    auto lost = [&] {
        return Pair::reached(s.states, PeerState::Disconnected) ||
               Pair::reached(s.states, PeerState::Failed);
    };
    EXPECT_TRUE(s.w.waitFor(lost, 45s)) << Pair::names(s.states);
    // Failed is final: the channels are closed then.
    if (s.w.waitFor([&] { return Pair::reached(s.states, PeerState::Failed); }, 45s)) {
        EXPECT_TRUE(s.w.waitFor([&] { return s.logs["input"].closes == 1; }, kEvent));
    }
}

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

TEST_P(RealPeer, TheRemoteClosingItsConnectionClosesOurChannels) {
    Session s;
    s.start(GetParam().peer, {"input", "shell"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.allOpen());
    // "bye": aiortc closes its RTCPeerConnection (an SCTP ABORT reaches us);
    // the Chromium peer closes its browser, which says nothing, so there it
    // is ICE that notices, which takes longer.
    auto status = s.peer->finish();
    ASSERT_TRUE(status.ok()) << status.error().text();
    ASSERT_TRUE(s.w.waitFor(
        [&] { return s.logs["input"].closes == 1 && s.logs["shell"].closes == 1; }, 45s))
        << Pair::names(s.states);
    EXPECT_EQ(s.channels["input"]->readyState(), ChannelState::Closed);
    EXPECT_TRUE(s.channels["input"]->sendText("gone"));
}

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

// Our close() sends DTLS close_notify before the transport goes, so the
// browser's DTLS transport (pc.sctp.transport) is "closed" at once rather
// than still "connected" until consent checks fail seconds later; also while
// video streams. Times are wall-clock on both sides (same machine), so the
// page's delivery of the event does not count.
class RealPeerClose : public ::testing::TestWithParam<bool> {};

TEST_P(RealPeerClose, OurCloseClosesTheBrowsersDtlsTransportAtOnce) {
    const bool video = GetParam();
    testsupport::TempDir dir("qr-close");
    std::vector<uint8_t> stream;
    if (video) {
        auto encoded = testsupport::encodeH264(testsupport::H264Stream{}, dir.file("s.h264"));
        ASSERT_TRUE(encoded.ok()) << encoded.error().text();
        stream = std::move(*encoded);
    }
    Session s;
    s.withVideo = video;
    s.start(Peer::Chromium, {"input"}, {}, {}, {"--show-video"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.allOpen());
    std::unique_ptr<probe::VideoSender> sender;
    if (video) {
        probe::VideoPlan plan;
        plan.units = probe::splitAccessUnits(stream);
        plan.loop = true;
        sender = std::make_unique<probe::VideoSender>(s.video, plan);
        sender->start();
        // Frames reach the page: the video is really flowing at the close.
        ASSERT_FALSE(s.peer->send({{"type", "stats"}, {"framesDecoded", 10}, {"timeout", 20}}));
        auto stats = s.peer->waitForType("stats", 40s);
        ASSERT_TRUE(stats.ok()) << stats.error().text();
        ASSERT_EQ((*stats)["inbound"].size(), 1u) << stats->dump();
        EXPECT_GE((*stats)["inbound"][0].value("framesDecoded", 0), 10) << stats->dump();
    }
    auto connected = s.peer->waitFor(
        [](const Json& j) { return j["type"] == "dtls" && j["state"] == "connected"; }, kEvent,
        "DTLS connected");
    ASSERT_TRUE(connected.ok()) << connected.error().text();
    auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    s.pc->close();
    if (sender) sender->stop();
    auto closed = s.peer->waitFor(
        [](const Json& j) {
            return j["type"] == "dtls" && (j["state"] == "closed" || j["state"] == "failed");
        },
        kEvent, "DTLS closed");
    ASSERT_TRUE(closed.ok()) << closed.error().text();
    EXPECT_EQ((*closed)["state"].get<std::string>(), "closed") << closed->dump();
    auto after = (*closed)["at"].get<int64_t>() - before;
    std::cerr << "close_notify seen by the browser " << after << " ms after close()\n";
    EXPECT_LT(after, 1000);
}

INSTANTIATE_TEST_SUITE_P(Video, RealPeerClose, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streaming" : "None"; });

}  // namespace
}  // namespace qr::rtc::testing

namespace qr::rtc::testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // freed memory is held back: RSS says nothing
#else
constexpr bool kSanitized = false;
#endif

uint64_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The browser sends 20 MB as fast as its flow control lets it to a handler
// that takes 10 ms per 16 KiB message (an upload to a slow disk): the
// messages wait in the browser, not in our memory, and every byte arrives.
TEST(RealPeerSlowReceiver, AHandlerSlowerThanTheBrowserHoldsItBackAndGetsEveryByte) {
    constexpr size_t kSize = 16384;
    constexpr uint64_t kCount = 20'000'000 / kSize + 1;
    Session s;
    s.start(Peer::Chromium, {"slow", "other"});
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.allOpen());
    uint64_t received = 0, wrong = 0, peak = 0;
    s.channels["slow"]->onMessage([&](const Message& m) {
        uint64_t rss = residentBytes();
        bool right;
        {
            auto held = s.w.hold();
            right = m.binary && m.data == pattern(kSize, received);
            peak = std::max(peak, rss);
        }
        std::this_thread::sleep_for(10ms);  // the slow work itself
        s.w.update([&] {
            received++;
            if (!right) wrong++;
        });
    });
    uint64_t before = residentBytes();
    ASSERT_FALSE(s.peer->send({{"type", "send"},
                               {"label", "slow"},
                               {"binary", true},
                               {"size", kSize},
                               {"count", kCount}}));
    ASSERT_TRUE(s.w.waitFor([&] { return received >= 200; }, kEvent));
    // Stuck behind our handler, the browser holds what it could not send.
    ASSERT_FALSE(s.peer->send({{"type", "counters"}}));
    auto counters = s.peer->waitForType("counters", kEvent);
    ASSERT_TRUE(counters.ok()) << counters.error().text();
    EXPECT_GT((*counters)["channels"]["slow"]["bufferedAmount"].get<uint64_t>(), 512u * 1024)
        << counters->dump();
    // Another channel of the connection, behind the slow one.
    ASSERT_FALSE(s.peer->send(
        {{"type", "send"}, {"label", "other"}, {"binary", false}, {"size", 100}, {"count", 3}}));
    ASSERT_TRUE(s.w.waitFor([&] { return received == kCount; }, 180s))
        << received << " of " << kCount << " messages";
    ASSERT_TRUE(s.w.waitFor([&] { return s.logs["other"].messages.size() == 3; }, kEvent));
    auto held = s.w.hold();
    EXPECT_EQ(wrong, 0u);
    for (uint64_t j = 0; j < 3; ++j)
        EXPECT_EQ(s.logs["other"].messages[j].data, pattern(100, j, Content::Text));
    uint64_t growth = peak > before ? peak - before : 0;
    std::printf("resident memory grew by %.1f MiB while 20 MB waited for the handler\n",
                static_cast<double>(growth) / (1 << 20));
    if (!kSanitized) {
        EXPECT_LT(growth, uint64_t{16} << 20);
    }
}

}  // namespace
}  // namespace qr::rtc::testing
