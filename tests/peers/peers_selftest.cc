// Checks the test peers themselves, without the WebRTC layer of the agent:
// each answerer program against each offerer program (aiortc and Chromium
// play both roles), relayed through the line protocol with qr_testpeer, the
// same helper the tests of the agent use. Also the TURN relay, JPEG
// decoding, the native benchmark and the protocol's error lines.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>

#include "peers/peer_process.h"
#include "peers/turn_server.h"

namespace qr::testpeer {
namespace {

using namespace std::chrono_literals;

constexpr auto kStart = 30s;  // a browser start on a busy machine
constexpr auto kEvent = 20s;  // one protocol event

enum class Program { Aiortc, Chromium };

const char* programName(Program p) { return p == Program::Aiortc ? "aiortc" : "chromium"; }

// Unwraps a Result in a test, failing it with the error's text.
#define ASSERT_OK_AND_ASSIGN(var, expr)                            \
    auto var##_result = (expr);                                    \
    ASSERT_TRUE(var##_result.ok()) << var##_result.error().text(); \
    auto var = std::move(var##_result).value()

#define ASSERT_NO_ERROR(expr)              \
    do {                                   \
        auto err_ = (expr);                \
        ASSERT_FALSE(err_) << err_.text(); \
    } while (0)

std::string hexOf(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// a=max-message-size of the data section; 65,536 when absent (RFC 8841).
uint64_t maxMessageSize(const std::string& sdp) {
    auto at = sdp.find("a=max-message-size:");
    if (at == std::string::npos) return 65536;
    return std::stoull(sdp.substr(at + 19));
}

// Two peer programs joined by their signalling lines. The offerer's
// candidates and end-of-candidates reach the answerer before its offer, the
// order a trickling offerer can produce, which the answerer must queue.
class Pair {
  public:
    static constexpr const char* kLabels = "a,b";

    Pair(Program offerer, Program answerer, std::vector<std::string> offererExtra = {},
         std::vector<std::string> answererExtra = {})
        : offererProgram(offerer), answererProgram(answerer) {
        std::vector<std::string> off{"--offer", kLabels};
        off.insert(off.end(), offererExtra.begin(), offererExtra.end());
        if (offerer == Program::Aiortc) off.push_back("--trickle");

        PeerProcess::Options ao;
        ao.name = std::string("answerer/") + programName(answerer);
        ao.onLine = [this](const Json& j) { return fromAnswerer(j); };
        auto a = PeerProcess::start(command(answerer, answererExtra), std::move(ao));
        if (!a) {
            startError = a.error();
            return;
        }
        answer = std::move(*a);
        PeerProcess::Options oo;
        oo.name = std::string("offerer/") + programName(offerer);
        oo.onLine = [this](const Json& j) { return fromOfferer(j); };
        auto o = PeerProcess::start(command(offerer, off), std::move(oo));
        if (!o) {
            startError = o.error();
            return;
        }
        std::vector<Json> early;
        {
            std::lock_guard lock(relayMutex_);
            offer = std::move(*o);
            early.swap(toOfferer_);
        }
        for (auto& j : early) (void)offer->send(j);
    }

    // The relay of one process may still run while the other is destroyed:
    // take both out under the relay's lock first, then end them.
    ~Pair() {
        std::unique_ptr<PeerProcess> o, a;
        {
            std::lock_guard lock(relayMutex_);
            o = std::move(offer);
            a = std::move(answer);
        }
        o.reset();
        a.reset();
    }

    static std::vector<std::string> command(Program p, std::vector<std::string> args) {
        return p == Program::Aiortc ? aiortcPeerCommand(std::move(args))
                                    : chromiumPeerCommand(std::move(args));
    }

    std::string offerSdp() {
        std::lock_guard lock(relayMutex_);
        return offerSdp_;
    }
    std::string answerSdp() {
        std::lock_guard lock(relayMutex_);
        return answerSdp_;
    }

    Program offererProgram, answererProgram;
    Error startError;
    std::unique_ptr<PeerProcess> answer;
    std::unique_ptr<PeerProcess> offer;

  private:
    static bool isSignalling(const std::string& type) {
        return type == "offer" || type == "answer" || type == "candidate" ||
               type == "end-of-candidates";
    }

    // Offerer's reader thread.
    bool fromOfferer(const Json& j) {
        std::string type = j.value("type", "");
        if (!isSignalling(type)) return false;
        std::lock_guard lock(relayMutex_);
        if (type == "offer") {
            offerSdp_ = j.value("sdp", "");
            heldOffer_ = j;
        } else {
            if (answer) (void)answer->send(j);
            if (type == "end-of-candidates") eocSeen_ = true;
        }
        if (eocSeen_ && heldOffer_ && answer) {
            (void)answer->send(*heldOffer_);
            heldOffer_.reset();
        }
        return true;
    }

    // Answerer's reader thread; the offerer may not be running yet.
    bool fromAnswerer(const Json& j) {
        std::string type = j.value("type", "");
        if (!isSignalling(type)) return false;
        std::lock_guard lock(relayMutex_);
        if (type == "answer") answerSdp_ = j.value("sdp", "");
        if (offer)
            (void)offer->send(j);
        else
            toOfferer_.push_back(j);
        return true;
    }

    std::mutex relayMutex_;  // guards the members below and the sends of the relay
    std::optional<Json> heldOffer_;
    bool eocSeen_ = false;
    std::vector<Json> toOfferer_;
    std::string offerSdp_, answerSdp_;
};

// Waits until `p` reports connection state "connected" and every label open;
// returns the open lines by label.
void expectConnectedAndOpen(PeerProcess& p, const std::vector<std::string>& labels,
                            std::map<std::string, Json>* opens) {
    auto connected = p.waitFor(
        [](const Json& j) {
            return j.value("type", "") == "state" && j.value("state", "") == "connected";
        },
        kEvent, "state connected");
    ASSERT_TRUE(connected.ok()) << connected.error().text();
    for (auto& label : labels) {
        auto open = p.waitForType("open", label, kEvent);
        ASSERT_TRUE(open.ok()) << open.error().text();
        (*opens)[label] = *open;
    }
}

struct Combo {
    Program offerer;
    Program answerer;
};

class PeersSelfTest : public ::testing::TestWithParam<Combo> {};

// Sends `count` pattern messages from `from` to `to` and checks what
// arrives, or, over the receiver's limit, the sender's error line and that
// nothing arrives (the next message to arrive is a small marker).
void exchange(PeerProcess& from, PeerProcess& to, const std::string& label, size_t size,
              Content content, uint64_t limit, int* nextSeq) {
    const bool binary = content == Content::Binary;
    const int count = 2;
    ASSERT_NO_ERROR(from.send({{"type", "send"},
                               {"label", label},
                               {"binary", binary},
                               {"size", size},
                               {"count", count}}));
    SCOPED_TRACE(fmt::format("{} -> {}, {} {} bytes (limit {})", from.name(), to.name(),
                             binary ? "binary" : "text", size, limit));
    if (limit != 0 && size > limit) {
        auto err = from.waitFor(
            [&](const Json& j) {
                return j.value("type", "") == "error" && j.value("request", "") == "send" &&
                       j.value("label", "") == label;
            },
            kEvent, "send error");
        ASSERT_TRUE(err.ok()) << err.error().text();
        ASSERT_NO_ERROR(from.send({{"type", "send"}, {"label", label}, {"text", "marker"}}));
        auto marker = to.waitForType("message", label, kEvent);
        ASSERT_TRUE(marker.ok()) << marker.error().text();
        EXPECT_EQ(marker->value("text", ""), "marker") << marker->dump();
        EXPECT_EQ(marker->value("seq", -1), (*nextSeq)++);
        ASSERT_TRUE(from.waitForType("sent", label, kEvent).ok());
        return;
    }
    for (int j = 0; j < count; ++j) {
        auto m = to.waitForType("message", label, kEvent);
        ASSERT_TRUE(m.ok()) << m.error().text();
        std::string expected = pattern(size, j, content);
        EXPECT_EQ(m->value("seq", -1), (*nextSeq)++);
        EXPECT_EQ(m->value("binary", !binary), binary);
        EXPECT_EQ(m->value("size", size_t{0}), size);
        EXPECT_EQ(m->value("sha256", ""), sha256Hex(expected)) << "message " << j;
        EXPECT_EQ(m->value("head", ""), hexOf(std::string_view(expected).substr(0, 16)));
        EXPECT_FALSE(m->contains("text")) << "text reported for a message over 4096 bytes";
    }
    auto sent = from.waitForType("sent", label, kEvent);
    ASSERT_TRUE(sent.ok()) << sent.error().text();
    EXPECT_EQ(sent->value("count", -1), count);
    EXPECT_EQ(sent->value("bytes", size_t{0}), count * size);
}

TEST_P(PeersSelfTest, ChannelsMessagesEchoAndCloseBothWays) {
    const Combo c = GetParam();
    Pair pair(c.offerer, c.answerer);
    ASSERT_FALSE(pair.startError) << pair.startError.text();
    PeerProcess& off = *pair.offer;
    PeerProcess& ans = *pair.answer;
    ASSERT_TRUE(ans.waitForType("ready", kStart).ok());
    ASSERT_TRUE(off.waitForType("ready", kStart).ok());
    // Settings may come before the channel exists.
    ASSERT_NO_ERROR(ans.send({{"type", "echo"}, {"label", "b"}, {"on", true}}));

    std::map<std::string, Json> offOpen, ansOpen;
    expectConnectedAndOpen(off, {"a", "b"}, &offOpen);
    expectConnectedAndOpen(ans, {"a", "b"}, &ansOpen);
    ASSERT_FALSE(HasFatalFailure());
    for (auto label : {"a", "b"}) {
        // Both answerers take the DTLS client role, so the offerer's channels
        // get odd stream ids, and both ends report the same id.
        EXPECT_EQ(offOpen[label]["id"].get<int>() % 2, 1) << offOpen[label].dump();
        EXPECT_EQ(offOpen[label]["id"], ansOpen[label]["id"]);
        EXPECT_EQ(ansOpen[label]["ordered"], true);
        EXPECT_EQ(ansOpen[label]["protocol"], "");
    }

    // What each side may be sent, as the other side enforces it.
    const uint64_t toAnswerer = maxMessageSize(pair.answerSdp());
    const uint64_t toOfferer = maxMessageSize(pair.offerSdp());
    // aiortc always announces 65,536; Chromium 262,144 in an offer, and in
    // an answer no more than the offer's value.
    EXPECT_EQ(toOfferer, c.offerer == Program::Aiortc ? 65536u : 262144u);
    EXPECT_EQ(toAnswerer,
              c.answerer == Program::Aiortc ? 65536u : std::min<uint64_t>(262144, toOfferer));

    int offSeq = 0, ansSeq = 0;
    for (size_t size : {size_t{16384}, size_t{65536}, size_t{65537}, size_t{262144}}) {
        for (Content content : {Content::Binary, Content::Text}) {
            exchange(off, ans, "a", size, content, toAnswerer, &ansSeq);
            ASSERT_FALSE(HasFatalFailure());
            exchange(ans, off, "a", size, content, toOfferer, &offSeq);
            ASSERT_FALSE(HasFatalFailure());
        }
    }

    // A short non-ASCII text comes back whole in "text".
    const std::string hello = "h\xc3\xa9llo \xe2\x86\x92 \"quoted\"";
    ASSERT_NO_ERROR(off.send({{"type", "send"}, {"label", "a"}, {"text", hello}}));
    auto m = ans.waitForType("message", "a", kEvent);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->value("text", ""), hello);
    EXPECT_EQ(m->value("binary", true), false);
    EXPECT_EQ(m->value("sha256", ""), sha256Hex(hello));

    // Echo on "b": every message comes back in order.
    ASSERT_NO_ERROR(off.send(
        {{"type", "send"}, {"label", "b"}, {"binary", true}, {"size", 16384}, {"count", 3}}));
    for (int j = 0; j < 3; ++j) {
        auto back = off.waitForType("message", "b", kEvent);
        ASSERT_TRUE(back.ok()) << back.error().text();
        EXPECT_EQ(back->value("seq", -1), j);
        EXPECT_EQ(back->value("sha256", ""), sha256Hex(pattern(16384, j)));
    }

    // A channel the answerer opens gets an even id.
    ASSERT_NO_ERROR(ans.send({{"type", "create"}, {"label", "c"}}));
    auto cOff = off.waitForType("open", "c", kEvent);
    ASSERT_TRUE(cOff.ok()) << cOff.error().text();
    auto cAns = ans.waitForType("open", "c", kEvent);
    ASSERT_TRUE(cAns.ok()) << cAns.error().text();
    EXPECT_EQ(cOff->value("id", 1) % 2, 0);

    // Selected pair: host candidates on loopback.
    ASSERT_NO_ERROR(off.send({{"type", "stats"}}));
    auto stats = off.waitForType("stats", kEvent);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    ASSERT_TRUE((*stats)["pair"].is_object()) << stats->dump();
    EXPECT_EQ((*stats)["pair"]["local"]["candidateType"], "host");
    EXPECT_EQ((*stats)["pair"]["remote"]["address"], "127.0.0.1");

    // Close from each side; both ends see each close.
    ASSERT_NO_ERROR(off.send({{"type", "close"}, {"label", "a"}}));
    ASSERT_NO_ERROR(ans.send({{"type", "close"}, {"label", "b"}}));
    for (PeerProcess* p : {&off, &ans})
        for (auto label : {"a", "b"}) {
            auto closed = p->waitForType("close", label, kEvent);
            EXPECT_TRUE(closed.ok()) << closed.error().text();
        }
    // Still usable after the closes.
    ASSERT_NO_ERROR(ans.send({{"type", "send"}, {"label", "c"}, {"text", "after"}}));
    auto after = off.waitForType("message", "c", kEvent);
    ASSERT_TRUE(after.ok()) << after.error().text();
    EXPECT_EQ(after->value("text", ""), "after");

    for (PeerProcess* p : {&off, &ans}) {
        auto errors = p->take(isType("error"));
        EXPECT_TRUE(errors.empty()) << p->name() << ": " << Json(errors).dump();
    }
    auto offExit = off.finish();
    ASSERT_TRUE(offExit.ok()) << offExit.error().text();
    EXPECT_EQ(*offExit, 0);
    auto ansExit = ans.finish();
    ASSERT_TRUE(ansExit.ok()) << ansExit.error().text();
    EXPECT_EQ(*ansExit, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, PeersSelfTest,
                         ::testing::Values(Combo{Program::Aiortc, Program::Aiortc},
                                           Combo{Program::Aiortc, Program::Chromium},
                                           Combo{Program::Chromium, Program::Aiortc},
                                           Combo{Program::Chromium, Program::Chromium}),
                         [](const auto& info) {
                             return std::string(programName(info.param.offerer)) + "_to_" +
                                    programName(info.param.answerer);
                         });

// Chromium reaches an aiortc peer with host candidates only through coturn.
TEST(PeersTurn, ChromiumRelayOnlyReachesHostCandidates) {
    ASSERT_OK_AND_ASSIGN(turn, TurnServer::start());
    ASSERT_GT(turn.port, 0);
    Pair pair(Program::Chromium, Program::Aiortc,
              {"--relay-only", "--ice-servers", turn.iceServers.dump()});
    ASSERT_FALSE(pair.startError) << pair.startError.text();
    std::map<std::string, Json> opens;
    expectConnectedAndOpen(*pair.offer, {"a", "b"}, &opens);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NO_ERROR(turn.waitForAllocation(kEvent));

    ASSERT_NO_ERROR(
        pair.answer->send({{"type", "send"}, {"label", "a"}, {"binary", true}, {"size", 30000}}));
    auto m = pair.offer->waitForType("message", "a", kEvent);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->value("sha256", ""), sha256Hex(pattern(30000, 0)));

    ASSERT_NO_ERROR(pair.offer->send({{"type", "stats"}}));
    auto stats = pair.offer->waitForType("stats", kEvent);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    EXPECT_EQ((*stats)["pair"]["local"]["candidateType"], "relay") << stats->dump();
    EXPECT_EQ((*stats)["pair"]["remote"]["candidateType"], "host") << stats->dump();
}

// A 48x32 JPEG: top-left quarter green (20,220,40), the rest (200,30,60).
constexpr const char* kJpeg =
    "/9j//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgEBAQEBAUFBQUFBQYGBgYGBgYGBgYGBgYHBwcICAgHBwcGBgcHCAgICAkJ"
    "CQgICAgJCQoKCgwMCwsODg4RERT/3QAEAAP/xAGiAAABBQEBAQEBAQAAAAAAAAAAAQIDBAUGBwgJCgsBAAMBAQEBAQEB"
    "AQEAAAAAAAABAgMEBQYHCAkKCxAAAgEDAwIEAwUFBAQAAAF9AQIDAAQRBRIhMUEGE1FhByJxFDKBkaEII0KxwRVS0fAk"
    "M2JyggkKFhcYGRolJicoKSo0NTY3ODk6Q0RFRkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqDhIWGh4iJipKTlJWW"
    "l5iZmqKjpKWmp6ipqrKztLW2t7i5usLDxMXGx8jJytLT1NXW19jZ2uHi4+Tl5ufo6erx8vP09fb3+Pn6EQACAQIEBAME"
    "BwUEBAABAncAAQIDEQQFITEGEkFRB2FxEyIygQgUQpGhscEJIzNS8BVictEKFiQ04SXxFxgZGiYnKCkqNTY3ODk6Q0RF"
    "RkdISUpTVFVWV1hZWmNkZWZnaGlqc3R1dnd4eXqCg4SFhoeIiYqSk5SVlpeYmZqio6Slpqeoqaqys7S1tre4ubrCw8TF"
    "xsfIycrS09TV1tfY2dri4+Tl5ufo6ery8/T19vf4+fr/wAARCAAgADADASIAAhEAAxEA/9oADAMBAAIRAxEAPwC5RRRX"
    "xHLLs/uPyz2Ff/n1U/8AAJf5BXD13FcPXqcNJr61/wBwf/ch+pfRphUh/rVzRlG/9kWumr/7/wBwooor1T9TP//Q5Oii"
    "iuDlXZfcfqHsKP8Az6p/+AR/yCiiinZIcacIX5YRjfeySv8AcFFFFAz/2Q==";

void expectColour(const Json& px, int r, int g, int b) {
    ASSERT_TRUE(px.is_array() && px.size() == 3) << px.dump();
    EXPECT_NEAR(px[0].get<int>(), r, 24) << px.dump();
    EXPECT_NEAR(px[1].get<int>(), g, 24) << px.dump();
    EXPECT_NEAR(px[2].get<int>(), b, 24) << px.dump();
}

// "frames"-style binary messages decoded as JPEG by the page, next to the
// quiet mode that drops the per-message lines.
TEST(PeersJpeg, ChromiumDecodesJpegMessages) {
    Pair pair(Program::Aiortc, Program::Chromium);
    ASSERT_FALSE(pair.startError) << pair.startError.text();
    ASSERT_NO_ERROR(pair.answer->send({{"type", "jpeg"}, {"label", "a"}, {"on", true}}));
    ASSERT_NO_ERROR(pair.answer->send({{"type", "quiet"}, {"label", "a"}, {"on", true}}));
    std::map<std::string, Json> opens;
    expectConnectedAndOpen(*pair.answer, {"a"}, &opens);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_NO_ERROR(pair.offer->send({{"type", "send"}, {"label", "a"}, {"base64", kJpeg}}));
    ASSERT_NO_ERROR(
        pair.offer->send({{"type", "send"}, {"label", "a"}, {"binary", true}, {"size", 5000}}));
    auto good = pair.answer->waitForType("jpeg", "a", kEvent);
    ASSERT_TRUE(good.ok()) << good.error().text();
    EXPECT_EQ(good->value("seq", -1), 0);
    EXPECT_EQ(good->value("size", 0), 664);
    EXPECT_EQ(good->value("width", 0), 48) << good->dump();
    EXPECT_EQ(good->value("height", 0), 32);
    expectColour((*good)["topLeft"], 20, 220, 40);
    expectColour((*good)["center"], 200, 30, 60);
    expectColour((*good)["bottomRight"], 200, 30, 60);
    auto bad = pair.answer->waitForType("jpeg", "a", kEvent);
    ASSERT_TRUE(bad.ok()) << bad.error().text();
    EXPECT_EQ(bad->value("seq", -1), 1);
    EXPECT_TRUE(bad->contains("error")) << bad->dump();

    ASSERT_NO_ERROR(pair.answer->send({{"type", "counters"}}));
    auto counters = pair.answer->waitForType("counters", kEvent);
    ASSERT_TRUE(counters.ok()) << counters.error().text();
    EXPECT_EQ((*counters)["channels"]["a"]["messages"], 2);
    EXPECT_EQ((*counters)["channels"]["a"]["bytes"], 664 + 5000);
    EXPECT_TRUE(pair.answer->take(isType("message")).empty()) << "quiet channel reported messages";
}

class PeersVideo : public ::testing::TestWithParam<Program> {};

// A video track (Chromium's fake camera) reaches each answerer, whose
// "stats" report the decoded frames and their size; with --show-video the
// frames shown are recorded for "frames", and "report" repeats "stats".
TEST_P(PeersVideo, StatsCountDecodedFrames) {
    Pair pair(Program::Chromium, GetParam(), {"--video"}, {"--show-video"});
    ASSERT_FALSE(pair.startError) << pair.startError.text();
    auto track = pair.answer->waitForType("track", kStart);
    ASSERT_TRUE(track.ok()) << track.error().text();
    EXPECT_EQ(track->value("kind", ""), "video");
    ASSERT_NO_ERROR(pair.answer->send({{"type", "stats"}, {"framesDecoded", 10}, {"timeout", 20}}));
    auto stats = pair.answer->waitForType("stats", 40s);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    const Json* video = nullptr;
    for (const auto& in : (*stats)["inbound"])
        if (in.value("kind", "") == "video") video = &in;
    ASSERT_NE(video, nullptr) << stats->dump();
    EXPECT_GE(video->value("framesDecoded", 0), 10) << stats->dump();
    EXPECT_EQ(video->value("frameWidth", 0), 640) << stats->dump();
    EXPECT_EQ(video->value("frameHeight", 0), 480) << stats->dump();
    if (GetParam() == Program::Chromium) {
        EXPECT_TRUE(video->value("codec", "").starts_with("video/")) << stats->dump();
        EXPECT_TRUE(video->contains("retransmittedPacketsReceived")) << stats->dump();
        ASSERT_EQ((*stats)["shown"].size(), 1u) << stats->dump();
        EXPECT_GT((*stats)["shown"][0].value("shown", 0), 0) << stats->dump();
    }

    ASSERT_NO_ERROR(pair.answer->send({{"type", "frames"}}));
    auto frames = pair.answer->waitForType("frames", kEvent);
    ASSERT_TRUE(frames.ok()) << frames.error().text();
    const Json& list = (*frames)["frames"];
    ASSERT_GE(list.size(), 5u) << frames->dump();
    const char* stamp = GetParam() == Program::Chromium ? "rtpTimestamp" : "pts";
    double nowMs = std::chrono::duration<double, std::milli>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    for (size_t i = 0; i < list.size(); ++i) {
        const Json& f = list[i];
        EXPECT_EQ(f.value("width", 0), 640) << f.dump();
        EXPECT_EQ(f.value("height", 0), 480) << f.dump();
        double at = f.value(GetParam() == Program::Chromium ? "presentationMs" : "receiveMs", 0.0);
        EXPECT_NEAR(at, nowMs, 60000.0) << "not wall-clock: " << f.dump();
        if (i > 0) {
            EXPECT_GT(f[stamp].get<int64_t>(), list[i - 1][stamp].get<int64_t>()) << frames->dump();
        }
    }
    // Taken: the next request starts afresh.
    ASSERT_NO_ERROR(pair.answer->send({{"type", "frames"}}));
    auto again = pair.answer->waitForType("frames", kEvent);
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_LT((*again)["frames"].size(), list.size() + 100);
    if (!(*again)["frames"].empty()) {
        EXPECT_GT((*again)["frames"][0][stamp].get<int64_t>(), list.back()[stamp].get<int64_t>());
    }

    ASSERT_NO_ERROR(pair.answer->send({{"type", "report"}, {"seconds", 0.2}}));
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(pair.answer->waitForType("stats", kEvent).ok()) << i;
    ASSERT_NO_ERROR(pair.answer->send({{"type", "report"}, {"seconds", 0}}));
}

INSTANTIATE_TEST_SUITE_P(Programs, PeersVideo,
                         ::testing::Values(Program::Aiortc, Program::Chromium),
                         [](const auto& info) { return std::string(programName(info.param)); });

TEST(PeersBench, ChromiumNativeReferenceRuns) {
    ASSERT_OK_AND_ASSIGN(p,
                         PeerProcess::start(chromiumPeerCommand({"--bench-native", "1"}), "bench"));
    auto r = p->waitForType("bench", kStart + 10s);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->value("size", 0), 16384);
    EXPECT_GT(r->value("bytes", 0), 16384 * 10) << r->dump();
    auto status = p->finish();
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*status, 0);
}

class PeersProtocolErrors : public ::testing::TestWithParam<Program> {};

// Bad requests get an error line and leave the peer working.
TEST_P(PeersProtocolErrors, BadRequestsAnswerWithErrorLines) {
    auto cmd = Pair::command(GetParam(), {});
    ASSERT_OK_AND_ASSIGN(p, PeerProcess::start(cmd, programName(GetParam())));
    ASSERT_TRUE(p->waitForType("ready", kStart).ok());
    struct Case {
        std::string line;
        std::string request;  // the "request" member of the error line ("" = null)
    };
    const Case cases[] = {
        {"this is not json", ""},
        {"[1,2]", ""},
        {R"({"type":"no-such-request"})", "no-such-request"},
        {R"({"type":"send","label":"nope","size":10})", "send"},
        {R"({"type":"close","label":"nope"})", "close"},
        {R"({"type":"candidate"})", "candidate"},
        {R"({"type":"offer"})", "offer"},
        {R"({"type":"answer","sdp":"v=0\r\n"})", "answer"},  // an answerer has no offer out
        {R"({"type":"candidate","candidate":{"candidate":"a=candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0"}})",
         "candidate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Raw text, so that the malformed lines reach the peer as they are.
        Json raw = Json::parse(c.line, nullptr, false);
        if (raw.is_object()) {
            ASSERT_NO_ERROR(p->send(raw));
        } else {
            ASSERT_NO_ERROR(p->sendRaw(c.line));
        }
        auto err = p->waitForType("error", kEvent);
        ASSERT_TRUE(err.ok()) << err.error().text();
        if (c.request.empty())
            EXPECT_TRUE((*err)["request"].is_null()) << err->dump();
        else
            EXPECT_EQ((*err)["request"], c.request) << err->dump();
        EXPECT_FALSE(err->value("fatal", false));
    }
    auto status = p->finish();
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*status, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, PeersProtocolErrors,
                         ::testing::Values(Program::Aiortc, Program::Chromium),
                         [](const auto& info) { return std::string(programName(info.param)); });

// The helper itself, with /bin/sh as the child.
TEST(PeerProcess, WaitForKeepsOtherLinesAndStopsAtEndOfOutput) {
    ASSERT_OK_AND_ASSIGN(
        p,
        PeerProcess::start(
            {"/bin/sh", "-c",
             R"(echo '{"type":"x","n":1}'; echo 'junk'; echo '{"type":"y"}'; read line; echo "$line")"},
            "sh"));
    auto y = p->waitForType("y", kEvent);
    ASSERT_TRUE(y.ok()) << y.error().text();
    auto x = p->waitForType("x", kEvent);  // still queued
    ASSERT_TRUE(x.ok()) << x.error().text();
    EXPECT_EQ(x->value("n", 0), 1);
    auto junk = p->waitForType("bad-output", kEvent);
    ASSERT_TRUE(junk.ok()) << junk.error().text();
    EXPECT_EQ(junk->value("text", ""), "junk");
    ASSERT_NO_ERROR(p->send({{"type", "echoed"}}));
    ASSERT_TRUE(p->waitForType("echoed", kEvent).ok());
    // The output has ended: a wait fails at once instead of at its timeout.
    auto t0 = Clock::now();
    auto none = p->waitForType("never", 60s);
    EXPECT_FALSE(none.ok());
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_NE(none.error().text().find("output ended"), std::string::npos) << none.error().text();
    auto status = p->finish();
    ASSERT_TRUE(status.ok()) << status.error().text();
    EXPECT_EQ(*status, 0);
}

TEST(PeerProcess, TimeoutFatalLinesOnLineAndKill) {
    std::atomic<int> seen{0};
    PeerProcess::Options options;
    options.name = "sh";
    options.onLine = [&](const Json& j) {
        ++seen;
        return j.value("type", "") == "hello";  // consumed
    };
    options.exitGrace = 200ms;
    ASSERT_OK_AND_ASSIGN(
        p,
        PeerProcess::start(
            {"/bin/sh", "-c",
             R"(trap '' TERM; echo '{"type":"hello"}'; read line; echo '{"type":"error","fatal":true,"error":"boom"}'; exec sleep 300)"},
            std::move(options)));
    auto t0 = Clock::now();
    auto nothing = p->waitForType("hello", 300ms);  // consumed by onLine: times out
    EXPECT_FALSE(nothing.ok());
    EXPECT_GE(Clock::now() - t0, 300ms);
    EXPECT_NE(nothing.error().text().find("timed out"), std::string::npos)
        << nothing.error().text();
    ASSERT_NO_ERROR(p->send({{"type", "go"}}));
    auto fatal = p->waitForType("never", 60s);
    EXPECT_FALSE(fatal.ok());
    EXPECT_NE(fatal.error().text().find("boom"), std::string::npos) << fatal.error().text();
    EXPECT_EQ(seen.load(), 2);
    // `sleep` ignores the end of its input: finish() kills the group.
    auto status = p->finish(300ms);
    EXPECT_FALSE(status.ok());
}

TEST(PeerProcess, StartFailsForAMissingProgram) {
    auto p = PeerProcess::start({"/nonexistent/peer"});
    ASSERT_FALSE(p.ok());
    EXPECT_NE(p.error().text().find("/nonexistent/peer"), std::string::npos) << p.error().text();
}

TEST(PeerProcess, PatternMatchesTheDefinition) {
    std::string b = pattern(600, 300, Content::Binary);
    std::string t = pattern(600, 300, Content::Text);
    for (size_t i = 0; i < b.size(); ++i) {
        unsigned v = (31 * i + 17 * 300 + 7) % 251;
        ASSERT_EQ(static_cast<unsigned char>(b[i]), v) << i;
        ASSERT_EQ(t[i], static_cast<char>('a' + v % 26)) << i;
    }
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace qr::testpeer
