#include "json/escape.h"

#include <gtest/gtest.h>

#include "json/value.h"

namespace {

struct EscapeCase {
    std::string in;
    std::string out;
};

TEST(JsonEscape, Table) {
    const EscapeCase cases[] = {
        {"plain", R"("plain")"},
        {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
        {"quote\" back\\", R"("quote\" back\\")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\0x", 5), R"("nul\u0000x")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {"中文", "\"中文\""},
        {"emoji \xF0\x9F\x98\x80", "\"emoji \xF0\x9F\x98\x80\""},
        {"bad \xff byte", R"("bad \ufffd byte")"},
        {"cut \xE4\xB8", R"("cut \ufffd\ufffd")"},
        {"surrogate \xED\xA0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
        {"overlong \xC0\xAF", R"("overlong \ufffd\ufffd")"},
        {"sep \xE2\x80\xA8\xE2\x80\xA9", R"("sep \u2028\u2029")"},
    };
    for (const auto& c : cases) EXPECT_EQ(qr::json::quoteString(c.in), c.out) << c.in;
}

TEST(JsonValue, ParseKeepsDuplicatesOrderAndLexemes) {
    auto v = qr::json::parse(R"( {"b":1.50,"a":[true,null,"x"],"b":2e3} trailing garbage)");
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->members().size(), 3u);
    EXPECT_EQ(v->members()[0].first, "b");
    EXPECT_EQ(v->members()[0].second.text(), "1.50");
    EXPECT_EQ(v->find("b")->text(), "2e3");
    EXPECT_EQ(qr::json::write(*v), R"({"b":1.50,"a":[true,null,"x"],"b":2e3})");
}

TEST(JsonValue, ParseErrors) {
    for (std::string bad : {"", "   ", "{", "{\"a\":}", "nul", "[1,]", "'x'"}) {
        auto v = qr::json::parse(bad);
        EXPECT_FALSE(v) << bad;
    }
    std::string deep(5000, '[');
    EXPECT_FALSE(qr::json::parse(deep + std::string(5000, ']')));
    std::string ok(500, '[');
    EXPECT_TRUE(qr::json::parse(ok + std::string(500, ']')));
}

}  // namespace
