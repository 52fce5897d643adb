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
    auto v = qr::json::parse(R"( {"b":1.50,"a":[true,null,"x"],"b":2e3} trailing garbage)",
                             qr::json::Rest::Ignored);
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->members().size(), 3u);
    EXPECT_EQ(v->members()[0].first, "b");
    EXPECT_EQ(v->members()[0].second.text(), "1.50");
    EXPECT_EQ(v->find("b")->text(), "2e3");
    EXPECT_EQ(qr::json::write(*v), R"({"b":1.50,"a":[true,null,"x"],"b":2e3})");
}

TEST(JsonValue, NodesAreCompactAndStringsReadAsUtf8) {
    // A node of the tree used to cost 88 bytes and a string per member key
    // and value; a variant keeps it at 40 (scalars and short strings need no
    // allocation of their own).
    EXPECT_LE(sizeof(qr::json::Value), 40u);
    auto v =
        qr::json::parse("[\"\\ud800x\", \"a\xff\", {\"k\\udfff\": [ ] }, 12345678901234567890123]");
    ASSERT_TRUE(v) << v.error().text();
    ASSERT_EQ(v->items().size(), 4u);
    EXPECT_EQ(v->items()[0].text(), "\xEF\xBF\xBDx");
    EXPECT_EQ(v->items()[1].text(), "a\xEF\xBF\xBD");
    EXPECT_EQ(v->items()[2].members()[0].first, "k\xEF\xBF\xBD");
    EXPECT_EQ(v->items()[3].text(), "12345678901234567890123");
    EXPECT_EQ(v->items()[2].members()[0].second.kind(), qr::json::Value::Kind::Array);
    EXPECT_EQ(v->items()[2].members()[0].second.items().capacity(), 0u);
    // Every container holds its children in one allocation of exactly their number.
    auto w = qr::json::parse("[[1,2,3],{\"a\":1,\"b\":[4,5,6,7,8]}]");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->items().capacity(), 2u);
    EXPECT_EQ(w->items()[0].items().capacity(), 3u);
    EXPECT_EQ(w->items()[1].members().capacity(), 2u);
    EXPECT_EQ(w->items()[1].find("b")->items().capacity(), 5u);
}

TEST(JsonValue, ParseErrors) {
    for (std::string bad :
         {"", "   ", "{", "{\"a\":}", "nul", "[1,]", "'x'", "{} x", "[1]]", "1 2"}) {
        auto v = qr::json::parse(bad);
        EXPECT_FALSE(v) << bad;
    }
    std::string deep(5000, '[');
    EXPECT_FALSE(qr::json::parse(deep + std::string(5000, ']')));
    std::string ok(500, '[');
    EXPECT_TRUE(qr::json::parse(ok + std::string(500, ']')));
    auto limit = qr::json::parse(std::string(1000, '[') + std::string(1000, ']'));
    EXPECT_TRUE(limit);
    auto over = qr::json::parse(std::string(1001, '[') + std::string(1001, ']'));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().text(), "json: exceeded max depth");
}

}  // namespace
