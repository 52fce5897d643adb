// rtc-probe: an offerer probe and an answer-mode probe joined by their JSON
// lines; the sink checks every byte and the sender's totals, acknowledges
// them, and exits 0 only when they matched and the sender closed after.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <thread>

#include "peers/peer_process.h"
#include "support/child.h"
#include "support/h264_stream.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using qr::testpeer::Json;
using qr::testpeer::PeerProcess;
using qr::testsupport::Child;
using qr::testsupport::Output;
using qr::testsupport::Stream;

std::string probe() { return std::string(QR_BINARY_DIR) + "/bin/rtc-probe"; }

// A probe with all three streams on pipes.
std::unique_ptr<Child> startProbe(std::vector<std::string> args) {
    Child::Options o;
    o.in = Stream::Pipe;
    o.err = Stream::Pipe;
    o.ownGroup = true;
    args.insert(args.begin(), probe());
    return std::make_unique<Child>(args, o);
}

// The exit status of a probe that ends by itself, with its output read to
// the end: a check of the status shows what it said on stderr, so that a
// sanitizer's report (whose exit status is 66) is not lost with its pipe.
std::optional<int> exitStatus(Child& c, std::chrono::seconds timeout = 20s) {
    auto status = c.wait(timeout);
    c.drain();
    return status;
}

// Passes each probe's stdout lines to the other's stdin, on this thread,
// until done() holds (true) or the deadline passes or both outputs have
// ended (false).
bool relay(Child& a, Child& b, const std::function<bool()>& done,
           std::chrono::seconds timeout = 30s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    bool aOpen = true, bOpen = true;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        if (!aOpen && !bOpen) return false;
        if (aOpen) {
            auto line = a.readLine(Output::Out, 20ms);
            if (line) b.write(*line + "\n");
            if (!line && a.fd(Output::Out) < 0) aOpen = false;
        }
        if (bOpen) {
            auto line = b.readLine(Output::Out, 20ms);
            if (line) a.write(*line + "\n");
            if (!line && b.fd(Output::Out) < 0) bOpen = false;
        }
    }
    return done();
}

size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST(RtcProbe, TwoProbesMoveCheckedBulkDataAndExitCleanly) {
    std::atomic<PeerProcess*> offerer{nullptr}, answerer{nullptr};
    std::atomic<int> offerLines{0}, answerLines{0};
    auto relay = [](std::atomic<PeerProcess*>& to, std::atomic<int>& count) {
        return [&to, &count](const Json& j) {
            // Lines may come before the other side's process object exists;
            // waitFor() in the test picks those up.
            if (PeerProcess* p = to.load()) {
                p->send(j);
                count++;
                return true;
            }
            return false;
        };
    };
    PeerProcess::Options ao;
    ao.name = "probe-answer";
    ao.onLine = relay(offerer, answerLines);
    auto a =
        PeerProcess::start({probe(), "--answer", "--channel", "bulk=sink", "--exit-when-done"}, ao);
    ASSERT_TRUE(a.ok()) << a.error().text();
    answerer = a->get();
    PeerProcess::Options oo;
    oo.name = "probe-offer";
    oo.onLine = relay(answerer, offerLines);
    auto o = PeerProcess::start(
        {probe(), "--channel", "bulk=send:2000:16384", "--channel", "spare", "--exit-when-done"},
        oo);
    ASSERT_TRUE(o.ok()) << o.error().text();
    offerer = o->get();
    // Lines queued before the relay was in place.
    for (auto& j : (*o)->takeAll()) (*a)->send(j);

    // The sink exits by itself once the sender, acknowledged, has closed;
    // its output then ends, which ends this wait early (a timeout means it
    // hung).
    auto start = std::chrono::steady_clock::now();
    auto never = (*a)->waitFor([](const Json&) { return false; }, 60s, "the sink's exit");
    ASSERT_FALSE(never.ok());
    ASSERT_LT(std::chrono::steady_clock::now() - start, 55s) << never.error().text();
    auto sinkStatus = (*a)->finish(10s);
    ASSERT_TRUE(sinkStatus.ok()) << sinkStatus.error().text();
    EXPECT_EQ(*sinkStatus, 0) << "the sink saw a mismatch";
    auto senderStatus = (*o)->finish(20s);
    ASSERT_TRUE(senderStatus.ok()) << senderStatus.error().text();
    EXPECT_EQ(*senderStatus, 0);
    EXPECT_GE(offerLines.load(), 2) << "offer and candidates";
    EXPECT_GE(answerLines.load(), 2) << "answer and candidates";
}

// Lines the probe refuses, each with what its "bad input:" line says. They
// come before the answer, and the connection still comes up after them.
struct BadLine {
    const char* line;
    const char* says;
};
const BadLine kBadLines[] = {
    {"this is not json", "bad input: not JSON: this is not json"},
    {"[1,2]", "bad input: not an object with a string \"type\""},
    {R"({"type":7})", "bad input: not an object with a string \"type\""},
    {R"({"type":"hello"})", "bad input: unknown type \"hello\""},
    {R"({"type":"offer","payload":{"type":"offer","sdp":"v=0"}})", "bad input: unknown type"},
    {R"({"type":"candidate","payload":{"candidate":5}})", "bad input: undecodable candidate"},
    {R"({"type":"candidate","payload":{"candidate":"host 1.2.3.4"}})",
     "bad input: add candidate: not a candidate"},
    {R"({"type":"answer","payload":{"sdp":1}})", "bad input: undecodable description"},
    {R"({"type":"answer","payload":{"type":"answer","sdp":"v=0\r\n"}})", "bad input: "},
    // Held until the answer, then refused by ICE.
    {R"({"type":"candidate","payload":{"candidate":"candidate:x y z","sdpMid":"0"}})",
     "bad input: ice: cannot parse candidate"},
};

TEST(RtcProbe, RefusedStdinLinesAreLoggedAndEndInStatusOne) {
    auto offerer = startProbe({"--channel", "x"});
    auto answerer = startProbe({"--answer"});
    ASSERT_TRUE(offerer->started()) << offerer->startError();
    ASSERT_TRUE(answerer->started()) << answerer->startError();
    for (const auto& b : kBadLines) ASSERT_TRUE(offerer->write(std::string(b.line) + "\n"));
    auto connected = [](Child& c) {
        return c.text(Output::Err).find("state connected") != std::string::npos;
    };
    ASSERT_TRUE(
        relay(*offerer, *answerer, [&] { return connected(*offerer) && connected(*answerer); }))
        << offerer->text(Output::Err) << answerer->text(Output::Err);
    for (Child* c : {offerer.get(), answerer.get()}) {
        ASSERT_TRUE(c->write("{\"type\":\"close\"}\n"));
        c->closeInput();
    }
    EXPECT_EQ(exitStatus(*offerer), 1) << offerer->text(Output::Err);
    EXPECT_EQ(exitStatus(*answerer), 0) << answerer->text(Output::Err);
    const std::string& err = offerer->text(Output::Err);
    for (const auto& b : kBadLines) EXPECT_NE(err.find(b.says), std::string::npos) << b.line;
    EXPECT_EQ(count(err, "bad input: "), std::size(kBadLines)) << err;
    EXPECT_EQ(count(answerer->text(Output::Err), "bad input: "), 0u);
    // As --help shows them: the log's date and time, then the text.
    EXPECT_TRUE(std::regex_search(
        err, std::regex(R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d state connected\n)")))
        << err;
}

// The mark bounds the channel's own queue: after a send bufferedAmount is
// at most the mark plus one message, and the sender waited at it.
struct HighWater {
    std::vector<std::string> args;
    uint64_t bound;
};

TEST(RtcProbe, TheHighWaterMarkBoundsTheChannelsQueue) {
    const HighWater rows[] = {{{"--high-water", "16384"}, 16384 + 16384},
                              {{"--high-water", "0"}, 16384},
                              {{}, (1u << 20) + 16384}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.empty() ? "default" : row.args[1]);
        std::vector<std::string> args = {"--channel", "bulk=send:2000:16384", "--exit-when-done"};
        args.insert(args.end(), row.args.begin(), row.args.end());
        auto sender = startProbe(args);
        auto sink = startProbe({"--answer", "--channel", "bulk=sink", "--exit-when-done"});
        ASSERT_TRUE(sender->started() && sink->started());
        std::smatch m;
        static const std::regex kSent(R"(sent bulk bytes=(\d+) .* waits=(\d+) maxBuffered=(\d+))");
        ASSERT_TRUE(relay(*sender, *sink, [&] {
            const std::string& err = sender->text(Output::Err);
            return std::regex_search(err, m, kSent);
        })) << sender->text(Output::Err);
        EXPECT_EQ(std::stoull(m[1]), 2000u * 16384);
        EXPECT_GT(std::stoull(m[2]), 0u) << "never waited at the mark";
        EXPECT_LE(std::stoull(m[3]), row.bound);
        sender->closeInput();
        sink->closeInput();
        EXPECT_EQ(exitStatus(*sender), 0) << sender->text(Output::Err);
        EXPECT_EQ(exitStatus(*sink), 0) << sink->text(Output::Err);
    }
}

// A real encoder's stream in the form the agent's pipeline writes.
std::string encodeStream(const qr::testsupport::TempDir& dir, int width, int height, int fps,
                         int frames) {
    qr::testsupport::H264Stream s;
    s.width = width;
    s.height = height;
    s.fps = fps;
    s.frames = frames;
    s.slices = 4;
    s.lowLatency = true;
    std::string out = dir.file("stream.h264");
    qr::Error e = qr::testsupport::encodeH264File(s, out);
    EXPECT_FALSE(e) << e.text();
    return out;
}

// The number after `key=` in the first line of `text` holding `line`.
std::optional<uint64_t> field(const std::string& text, const std::string& line,
                              const std::string& key) {
    size_t at = text.find(line);
    if (at == std::string::npos) return std::nullopt;
    size_t end = text.find('\n', at);
    std::string l = text.substr(at, end - at);
    size_t k = l.find(" " + key + "=");
    if (k == std::string::npos) return std::nullopt;
    return std::stoull(l.substr(k + key.size() + 2));
}

// The offering probe sends a file's access units to an answering probe at
// the frame rate, logs the bound payload type and, at the end, what went
// out; the answer side counts what came in.
TEST(RtcProbe, VideoModeSendsTheFilesAccessUnitsToAnotherProbe) {
    qr::testsupport::TempDir dir("qr-probe-video");
    std::string file = encodeStream(dir, 320, 240, 30, 45);
    auto sender = startProbe({"--video", file, "--fps", "30", "--exit-when-done"});
    auto receiver = startProbe({"--answer"});
    ASSERT_TRUE(sender->started() && receiver->started());
    auto start = std::chrono::steady_clock::now();
    bool ended = relay(*sender, *receiver, [&] {
        return sender->text(Output::Err).find("video samples=") != std::string::npos;
    });
    ASSERT_TRUE(ended) << sender->text(Output::Err);
    EXPECT_EQ(exitStatus(*sender), 0) << sender->text(Output::Err);
    // 45 units at 30 per second, then a second for late NACKs.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);
    receiver->closeInput();
    EXPECT_EQ(exitStatus(*receiver), 0) << receiver->text(Output::Err);
    const std::string& out = sender->text(Output::Err);
    EXPECT_NE(out.find("video pt=102 units=45 fps=30\n"), std::string::npos) << out;
    EXPECT_EQ(field(out, "video samples=", "samples"), 45u) << out;
    auto packets = field(out, "video samples=", "packets");
    auto rtp = field(receiver->text(Output::Err), "media rtp=", "rtp");
    ASSERT_TRUE(packets && rtp) << out << receiver->text(Output::Err);
    EXPECT_GE(*packets, 45u);
    // Loopback may drop a datagram under load; the answer mode sends no NACK.
    EXPECT_GE(*rtp, *packets * 9 / 10);
    EXPECT_LE(*rtp, *packets);
}

struct VideoOptionCase {
    std::vector<std::string> args;
    int status;
    const char* says;
};

TEST(RtcProbe, VideoOptionsAndFilesThatCannotBeUsed) {
    qr::testsupport::TempDir dir("qr-probe-video-bad");
    std::string noAud = dir.file("plain.h264");
    {
        std::ofstream f(noAud, std::ios::binary);
        f << std::string("\0\0\0\1\x67\x42\0\x1f", 8);
    }
    const VideoOptionCase cases[] = {
        {{"--video", dir.file("missing.h264")}, 1, "rtc-probe: video: cannot open"},
        {{"--video", noAud}, 1, "rtc-probe: video: no access unit delimiter"},
        {{"--video", noAud, "--fps", "0"}, 2, "usage: rtc-probe"},
        {{"--video", noAud, "--fps", "30x"}, 2, "usage: rtc-probe"},
        {{"--video"}, 2, "usage: rtc-probe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        auto p = startProbe(c.args);
        ASSERT_TRUE(p->started());
        p->closeInput();
        EXPECT_EQ(exitStatus(*p), c.status) << p->text(Output::Err);
        EXPECT_NE(p->text(Output::Err).find(c.says), std::string::npos) << p->text(Output::Err);
    }
}

// The probe's video in headless Chromium: the access units decoded at full
// size, through the bound payload type. The relay turns the probe's
// signaling lines into the test peer's and back.
TEST(RtcProbe, ChromiumDecodesTheProbesVideo) {
    qr::testsupport::TempDir dir("qr-probe-chromium");
    const int frames = 60;
    std::string file = encodeStream(dir, 1600, 900, 30, frames);
    auto probeProc = startProbe({"--video", file, "--fps", "30", "--log-samples"});
    ASSERT_TRUE(probeProc->started());
    Child& pr = *probeProc;
    PeerProcess::Options po;
    po.name = "chromium";
    po.onLine = [&pr](const Json& j) {
        std::string type = j.value("type", "");
        if (type == "answer") {
            Json payload = {{"type", "answer"}, {"sdp", j["sdp"]}};
            pr.write(Json{{"type", "answer"}, {"payload", payload}}.dump() + "\n");
            return true;
        }
        if (type == "candidate") {
            pr.write(Json{{"type", "candidate"}, {"payload", j["candidate"]}}.dump() + "\n");
            return true;
        }
        return type == "end-of-candidates";
    };
    auto chromium = PeerProcess::start(qr::testpeer::chromiumPeerCommand({"--show-video"}), po);
    ASSERT_TRUE(chromium.ok()) << chromium.error().text();
    PeerProcess& browser = **chromium;
    ASSERT_TRUE(browser.waitForType("ready", 40s).ok());
    // The probe's lines, candidates possibly before the offer (the page
    // holds those until the offer).
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           pr.text(Output::Err).find("video samples=") == std::string::npos) {
        auto line = pr.readLine(Output::Out, 50ms);
        if (line) {
            Json j = Json::parse(*line);
            qr::Error sent;
            if (j["type"] == "offer") {
                sent = browser.send({{"type", "offer"}, {"sdp", j["payload"]["sdp"]}});
            } else if (j["type"] == "candidate") {
                sent = browser.send({{"type", "candidate"}, {"candidate", j["payload"]}});
            }
            ASSERT_FALSE(sent) << sent.text();
        }
        if (field(pr.text(Output::Err), "sample " + std::to_string(frames - 1) + " ", "ms")) break;
        if (pr.fd(Output::Out) < 0) break;
    }
    ASSERT_NE(pr.text(Output::Err).find("video pt=102 units=60 fps=30"), std::string::npos)
        << pr.text(Output::Err);
    ASSERT_FALSE(browser.send({{"type", "stats"}, {"framesDecoded", frames}, {"timeout", 20}}));
    auto stats = browser.waitForType("stats", 40s);
    ASSERT_TRUE(stats.ok()) << stats.error().text();
    ASSERT_EQ((*stats)["inbound"].size(), 1u) << stats->dump();
    const Json& in = (*stats)["inbound"][0];
    // Within 2 %: a loaded machine may make the receiver skip a frame.
    EXPECT_GE(in.value("framesDecoded", 0), frames * 98 / 100) << stats->dump();
    EXPECT_LE(in.value("framesDecoded", 0), frames) << stats->dump();
    EXPECT_EQ(in.value("frameWidth", 0), 1600);
    EXPECT_EQ(in.value("frameHeight", 0), 900);
    EXPECT_EQ(in.value("payloadType", 0), 102);
    EXPECT_EQ(in.value("codec", ""), "video/H264");
    // Chromium's receiver reports reach the sender: a round trip becomes
    // known with the first report after our first sender report, which
    // Chromium sends at an interval of its own (about a second, and later
    // on a loaded machine), so ask until then.
    static const std::regex kRtt(R"(video samples=.* rtt_ms=([0-9.]+))");
    double rttMs = 0;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         rttMs == 0 && std::chrono::steady_clock::now() < until;) {
        const size_t before = count(pr.text(Output::Err), "video samples=");
        ASSERT_TRUE(pr.write("{\"type\":\"stats\"}\n"));
        ASSERT_TRUE(pr.waitFor(Output::Err, [&](const std::string& err) {
            return count(err, "video samples=") > before;
        })) << pr.text(Output::Err);
        const std::string& err = pr.text(Output::Err);
        std::smatch m;
        std::string last = err.substr(err.rfind("video samples="));
        ASSERT_TRUE(std::regex_search(last, m, kRtt)) << err;
        rttMs = std::stod(m[1]);
        if (rttMs == 0) std::this_thread::sleep_for(100ms);  // the next report is a while away
    }
    EXPECT_GT(rttMs, 0.0) << pr.text(Output::Err);
    ASSERT_TRUE(pr.write("{\"type\":\"close\"}\n"));
    pr.closeInput();
    EXPECT_EQ(exitStatus(pr), 0) << pr.text(Output::Err);
    EXPECT_EQ(field(pr.text(Output::Err), "video samples=", "samples"), uint64_t(frames))
        << pr.text(Output::Err);
}

TEST(RtcProbe, HelpDocumentsTheProtocol) {
    std::string cmd = probe() + " --help";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_TRUE(f);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(f), 0);
    for (const char* word :
         {"--answer", "--channel", "send:COUNT:SIZE", "sink", "echo", "\"type\":\"candidate\"",
          "--ice", "--high-water", "bad input: ", "before the offer", "12:00:00 state connected",
          "--video FILE", "--fps N", "--loop",
          "video pt=", "video samples=", "rtt_ms=", "{\"type\":\"stats\"}"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

}  // namespace
