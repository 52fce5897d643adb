// What a hostile "answer" or "candidate" message costs an agent that has no
// viewer: the signaling message is decoded, its payload passed on as text and
// decoded as a description or a candidate, and then dropped. Each case runs
// in a child process that reports how far its peak RSS rose.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "rtc/peer_connection.h"
#include "signal/msg.h"
#include "support/proc_status.h"

namespace qr::rtc {
namespace {

// What the signaling loop of an idle agent does with one message.
bool handleAsIdleAgent(const std::string& text, std::string& error) {
    auto m = signal::decodeMsg(text);
    if (!m) {
        error = m.error().text();
        return false;
    }
    const std::string& payload = m->Payload.text();
    bool decoded = m->Type == "answer" ? decodeDescription(payload).has_value()
                                       : decodeCandidate(payload).has_value();
    if (!decoded) error = "payload did not decode";
    return decoded;
}

// head + unit repeated (joined by sep) up to `size` bytes + tail.
std::string fill(const std::string& head, const std::string& unit, const std::string& sep,
                 const std::string& tail, size_t size) {
    std::string s = head + unit;
    while (s.size() + sep.size() + unit.size() + tail.size() <= size) {
        s += sep;
        s += unit;
    }
    return s + tail;
}

TEST(SignalingMemory, AHostileMessageCostsAnIdleAgentLittleMemory) {
    const size_t size = 900 * 1024;
    const std::string candHead =
        R"({"type":"candidate","payload":{"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host",)"
        R"("sdpMid":"0",)";
    const std::string cand = candHead + R"("sdpMLineIndex":0,)";
    const std::string deep = std::string(900, '[') + std::string(900, ']');
    struct Case {
        const char* name;
        std::string text;
        bool decodes;
    };
    const Case cases[] = {
        {"candidate with a key of zeros", fill(cand + R"("x":[)", "0", ",", "]}}", size), true},
        {"candidate with a key of empty objects", fill(cand + R"("x":[)", "{}", ",", "]}}", size),
         true},
        {"candidate with a key of short strings",
         fill(cand + R"("x":[)", R"("a")", ",", "]}}", size), true},
        {"candidate with a key of nested arrays", fill(cand + R"("x":[)", deep, ",", "]}}", size),
         true},
        {"candidate with many unknown keys",
         fill(R"({"type":"candidate","payload":{)", R"("a":0)", ",", "}}", size), true},
        {"candidate with many candidate keys",
         fill(R"({"type":"candidate","payload":{)", R"("candidate":"c")", ",", "}}", size), true},
        {"candidate with one long candidate",
         fill(R"({"type":"candidate","payload":{"candidate":")", "a", "", R"("}})", size), true},
        {"candidate whose index is an array of zeros",
         fill(candHead + R"("sdpMLineIndex":[)", "0", ",", "]}}", size), false},
        {"answer with a key of zeros",
         fill(R"({"type":"answer","payload":{"type":"answer","sdp":"v=0","x":[)", "0", ",", "]}}",
              size),
         true},
        {"answer with one long sdp",
         fill(R"({"type":"answer","payload":{"type":"answer","sdp":")", "a", "", R"("}})", size),
         true},
    };
    for (const auto& c : cases) {
        ASSERT_GE(c.text.size(), size - 2048) << c.name;
        auto d = testsupport::peakRssInChild(
            [&](std::string& error) { return handleAsIdleAgent(c.text, error); });
        ASSERT_TRUE(d.reported) << c.name << ": the child did not report";
        std::printf("[ peak RSS ] %-44s %7zu bytes -> %-24s %6ld KiB\n", c.name, c.text.size(),
                    d.ok ? "decoded" : d.error, d.peakKiB);
        EXPECT_EQ(d.ok, c.decodes) << c.name << ": " << d.error;
        EXPECT_LT(d.peakKiB, 16 * 1024) << c.name;
    }
}

}  // namespace
}  // namespace qr::rtc
