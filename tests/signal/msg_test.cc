#include "signal/msg.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/proc_status.h"

using namespace qr::signal;

namespace {

TEST(Msg, EncodingWithPayloadAndEscapes) {
    Msg m;
    m.Type = "offer";
    m.Payload = *qr::json::Raw::fromText(
        "{\n  \"type\": \"offer\",\n  \"sdp\": \"v=0\\r\\na=x:<y>&z\\r\\n\"\n}");
    EXPECT_EQ(encodeMsg(m),
              "{\"type\":\"offer\",\"payload\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=x:"
              "\\u003cy\\u003e\\u0026z\\r\\n\"}}\n");
    Msg e;
    e.Type = "bye";
    EXPECT_EQ(encodeMsg(e), "{\"type\":\"bye\"}\n");
    Msg bad;
    bad.Type = "x\xff";
    EXPECT_EQ(encodeMsg(bad), "{\"type\":\"x\\ufffd\"}\n");
}

TEST(Msg, DecodingKeepsThePayloadAndChecksTypes) {
    auto m = decodeMsg(
        R"({"Type":"answer","PAYLOAD":{"type":"answer","sdp":"v=0"},"hosting":false,"x":1}{"type":"2nd"})");
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->Type, "answer");
    EXPECT_EQ(m->Payload.text(), R"({"type":"answer","sdp":"v=0"})");
    EXPECT_FALSE(decodeMsg(R"({"type":"registered","hosting":"true"})"));
    EXPECT_FALSE(decodeMsg(R"({"type":["a"]})"));
    EXPECT_FALSE(decodeMsg(""));
    auto n = decodeMsg("null");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Type, "");
}

TEST(Msg, DecodingReadsWhatValidJsonHoldsAndSaysWhatIsWrong) {
    auto s = decodeMsg(R"({"type":"registered","name":"\ud800x","error":"a\udc00"})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->Name, "\xEF\xBF\xBDx");
    EXPECT_EQ(s->Error, "a\xEF\xBF\xBD");
    auto b = decodeMsg("{\"type\":\"error\",\"error\":\"bad \xff\xfe byte\"}\n");
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(b->Error, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
    auto p = decodeMsg("{\"type\":\"candidate\",\"payload\":{ \"candidate\" : \"\\ud800\xff<\" }}");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->Payload.text(), "{\"candidate\":\"\xEF\xBF\xBD\xEF\xBF\xBD\\u003c\"}");
    struct Bad {
        const char* text;
        const char* error;
    };
    const Bad bad[] = {
        {"False", "json: invalid character 'F' looking for beginning of value"},
        {"", "json: unexpected end of input"},
        {R"({"type":"answer","payload":{"sdp":)", "json: unexpected end of input"},
        {R"({"type":"registered","hosting":"true"})",
         "json: cannot decode string into field \"hosting\" of type bool"},
        {"{\"type\":\"x\x1b[31m\"}", "json: invalid character '\\x1b' in string literal"},
        {"\x1b]0;x\x07", "json: invalid character '\\x1b' looking for beginning of value"},
    };
    for (auto c : bad) {
        auto m = decodeMsg(c.text);
        ASSERT_FALSE(m) << c.text;
        EXPECT_EQ(m.error().text(), c.error);
    }
}

// Decodes `text` as a signaling message in a child process: how far its
// peak RSS rose (qr::testsupport::peakRssInChild).
qr::testsupport::ChildPeak decodeInChild(const std::string& text) {
    return qr::testsupport::peakRssInChild([&](std::string& error) {
        auto m = decodeMsg(text);
        if (!m) error = m.error().text();
        return static_cast<bool>(m);
    });
}

// head + unit repeated (joined by sep) up to 1 MiB + tail.
std::string mib(const std::string& head, const std::string& unit, const std::string& sep,
                const std::string& tail) {
    std::string s = head;
    const size_t size = 1 << 20;
    s.reserve(size + unit.size() + sep.size() + tail.size());
    s += unit;
    while (s.size() + sep.size() + unit.size() + tail.size() <= size) {
        s += sep;
        s += unit;
    }
    s += tail;
    return s;
}

TEST(Msg, AHostileMegabyteCostsLittleMemory) {
    const std::string deep = std::string(998, '[') + std::string(998, ']');
    struct Case {
        const char* name;
        std::string text;
        const char* error;  // nullptr: decodes
    };
    const Case cases[] = {
        {"payload of zeros", mib(R"({"type":"candidate","payload":[)", "0", ",", "]}"), nullptr},
        {"unknown key of zeros", mib(R"({"type":"candidate","x":[)", "0", ",", "]}"), nullptr},
        {"payload nested to the limit", mib(R"({"type":"candidate","payload":[)", deep, ",", "]}"),
         nullptr},
        {"unknown key nested to the limit", mib(R"({"type":"candidate","x":[)", deep, ",", "]}"),
         nullptr},
        {"nested past the limit", std::string(1 << 20, '['), "json: exceeded max depth"},
        {"many unknown keys", mib("{", R"("a":0)", ",", "}"), nullptr},
        {"many type keys", mib("{", R"("type":"candidate")", ",", "}"), nullptr},
        {"many payload keys", mib("{", R"("payload":{"a":[0]})", ",", "}"), nullptr},
        {"payload of short strings", mib(R"({"type":"candidate","payload":[)", R"("a")", ",", "]}"),
         nullptr},
        {"unknown key of empty strings", mib(R"({"x":[)", R"("")", ",", "]}"), nullptr},
        {"payload of empty objects", mib(R"({"payload":[)", "{}", ",", "]}"), nullptr},
        {"payload of escaped characters", mib(R"({"payload":[)", R"("<>&")", ",", "]}"), nullptr},
        {"payload of invalid bytes", mib(R"({"payload":")", "\xff", "", R"("})"), nullptr},
        {"error of lone surrogates", mib(R"({"type":"error","error":")", "\\ud800", "", R"("})"),
         nullptr},
        {"one long type", mib(R"({"type":")", "a", "", R"("})"), nullptr},
        {"cut short", mib(R"({"type":"candidate","payload":[)", "0", ",", ""),
         "json: unexpected end of input"},
    };
    for (const auto& c : cases) {
        ASSERT_GE(c.text.size(), size_t(1) << 19) << c.name;
        auto d = decodeInChild(c.text);
        ASSERT_TRUE(d.reported) << c.name << ": the child did not report";
        ASSERT_GE(d.peakKiB, 0) << c.name;
        std::printf("[ peak RSS ] %-32s %7zu bytes -> %-28s %6ld KiB\n", c.name, c.text.size(),
                    d.ok ? "decoded" : d.error, d.peakKiB);
        EXPECT_EQ(d.ok != 0, c.error == nullptr) << c.name << ": " << d.error;
        if (c.error) {
            EXPECT_STREQ(d.error, c.error) << c.name;
        }
        EXPECT_LT(d.peakKiB, 16 * 1024) << c.name;
    }
}

TEST(ToWS, Table) {
    struct C {
        const char* in;
        const char* out;
    };
    const C cases[] = {
        {"https://sig.example.com", "wss://sig.example.com"},
        {"https://sig.example.com/base/", "wss://sig.example.com/base"},
        {"HTTPS://sig.example.com:8443/a///", "wss://sig.example.com:8443/a"},
        {"wss://h", "wss://h"},
        {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080"},
        {"ws://h/p?q=1", "ws://h/p?q=1"},
        {"ftp://h/x", "ws://h/x"},
        {"http://[::1]:9/", "ws://[::1]:9"},
        {"http://[::1", "http://[::1"},      // does not parse: unchanged
        {"http://h/%zz", "http://h/%zz"},    // bad escape: unchanged
        {"http://h\x01/", "http://h\x01/"},  // control character: unchanged
        {"://h", "://h"},                    // missing scheme: unchanged
    };
    for (auto c : cases) EXPECT_EQ(toWS(c.in), c.out) << c.in;
}

}  // namespace
