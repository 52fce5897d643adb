// rtc-probe: an offerer probe and an answer-mode probe joined by their JSON
// lines; the sink checks every byte and the sender's totals, acknowledges
// them, and exits 0 only when they matched and the sender closed after.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>

#include "peers/peer_process.h"
#include "support/child.h"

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
    EXPECT_EQ(offerer->wait(20s), 1);
    EXPECT_EQ(answerer->wait(20s), 0);
    offerer->drain();
    answerer->drain();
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
        EXPECT_EQ(sender->wait(20s), 0);
        EXPECT_EQ(sink->wait(20s), 0);
    }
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
          "--ice", "--high-water", "bad input: ", "before the offer", "12:00:00 state connected"})
        EXPECT_NE(out.find(word), std::string::npos) << word;
}

}  // namespace
