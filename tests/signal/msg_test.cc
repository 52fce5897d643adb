#include "signal/msg.h"

#include <gtest/gtest.h>

using namespace qr::signal;

namespace {

TEST(Msg, EncodingWithPayloadAndEscapes) {
    Msg m;
    m.Type = "offer";
    m.Payload = *qr::json::Raw::fromText("{\n  \"type\": \"offer\",\n  \"sdp\": \"v=0\\r\\na=x:<y>&z\\r\\n\"\n}");
    EXPECT_EQ(encodeMsg(m), "{\"type\":\"offer\",\"payload\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\na=x:\\u003cy\\u003e\\u0026z\\r\\n\"}}\n");
    Msg e;
    e.Type = "bye";
    EXPECT_EQ(encodeMsg(e), "{\"type\":\"bye\"}\n");
    Msg bad;
    bad.Type = "x\xff";
    EXPECT_EQ(encodeMsg(bad), "{\"type\":\"x\\ufffd\"}\n");
}

TEST(Msg, DecodingKeepsThePayloadAndChecksTypes) {
    auto m = decodeMsg(R"({"Type":"answer","PAYLOAD":{"type":"answer","sdp":"v=0"},"hosting":false,"x":1}{"type":"2nd"})");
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
        {"http://[::1", "http://[::1"},          // does not parse: unchanged
        {"http://h/%zz", "http://h/%zz"},        // bad escape: unchanged
        {"http://h\x01/", "http://h\x01/"},      // control character: unchanged
        {"://h", "://h"},                        // missing scheme: unchanged
    };
    for (auto c : cases) EXPECT_EQ(toWS(c.in), c.out) << c.in;
}

}  // namespace
