#include "json/record.h"

#include <gtest/gtest.h>

namespace {

using qr::json::field;
using qr::json::omitEmpty;

struct Inner {
    std::string Name;
    static constexpr auto jsonFields() { return std::tuple{field("name", &Inner::Name)}; }
};

struct Rec {
    std::string Type;
    std::string Text;
    bool Flag = false;
    int64_t Count = 0;
    std::optional<int64_t> Code;
    std::vector<std::string> List;
    qr::json::Raw Payload;
    Inner In;
    static constexpr auto jsonFields() {
        return std::tuple{field("type", &Rec::Type),       omitEmpty("text", &Rec::Text),
                          omitEmpty("flag", &Rec::Flag),   omitEmpty("count", &Rec::Count),
                          omitEmpty("code", &Rec::Code),   omitEmpty("list", &Rec::List),
                          omitEmpty("payload", &Rec::Payload), field("in", &Rec::In)};
    }
};

TEST(JsonRecord, EncodeOmitsEmptyAndKeepsDeclaredOrder) {
    Rec r;
    EXPECT_EQ(qr::json::encode(r), R"({"type":"","in":{"name":""}})");
    r.Type = "x";
    r.Text = "<a&b>";
    r.Flag = true;
    r.Count = -5;
    r.Code = 0;  // present although zero
    r.List = {"u"};
    r.Payload = *qr::json::Raw::fromText("{ \"sdp\" : \"v=0\\r\\n\" ,\n \"n\": [1, 2] }");
    EXPECT_EQ(qr::json::encode(r),
              R"({"type":"x","text":"\u003ca\u0026b\u003e","flag":true,"count":-5,"code":0,)"
              R"("list":["u"],"payload":{"sdp":"v=0\r\n","n":[1,2]},"in":{"name":""}})");
}

TEST(JsonRecord, DecodeMatchesKeysIgnoringCaseAndLastDuplicateWins) {
    auto r = qr::json::decode<Rec>(
        R"({"TYPE":"a","Text":"t","type":"b","unknown":{"deep":[1]},"FLAG":true,"payload":{"k":1},"In":{"NAME":"n"}} extra)");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Type, "b");
    EXPECT_EQ(r->Text, "t");
    EXPECT_TRUE(r->Flag);
    EXPECT_EQ(r->Payload.text(), R"({"k":1})");
    EXPECT_EQ(r->In.Name, "n");
}

TEST(JsonRecord, NullLeavesMembersEmpty) {
    auto r = qr::json::decode<Rec>(R"({"type":null,"code":null,"list":null,"payload":null,"in":null})");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Type, "");
    EXPECT_FALSE(r->Code.has_value());
    EXPECT_TRUE(r->List.empty());
    EXPECT_TRUE(r->Payload.empty());
    auto n = qr::json::decode<Rec>("null");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->Type, "");
}

TEST(JsonRecord, WrongTypesAreRejected) {
    const char* bad[] = {
        R"({"count":1.5})",   R"({"count":1e3})",     R"({"count":"7"})",
        R"({"count":9223372036854775808})",            R"({"flag":1})",
        R"({"flag":"true"})", R"({"list":"one"})",    R"({"list":[1]})",
        R"({"type":5})",      R"({"in":"x"})",        R"([])",
        R"("string")",        R"({"code":true})",
    };
    for (const char* b : bad) EXPECT_FALSE(qr::json::decode<Rec>(b)) << b;
    auto ok = qr::json::decode<Rec>(R"({"count":-9223372036854775808,"code":3})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Count, INT64_MIN);
    EXPECT_EQ(ok->Code, 3);
}

}  // namespace
