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
        return std::tuple{field("type", &Rec::Type),           omitEmpty("text", &Rec::Text),
                          omitEmpty("flag", &Rec::Flag),       omitEmpty("count", &Rec::Count),
                          omitEmpty("code", &Rec::Code),       omitEmpty("list", &Rec::List),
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
        R"({"TYPE":"a","Text":"t","type":"b","unknown":{"deep":[1]},"FLAG":true,"payload":{"k":1},"In":{"NAME":"n"}} extra)",
        qr::json::Rest::Ignored);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Type, "b");
    EXPECT_EQ(r->Text, "t");
    EXPECT_TRUE(r->Flag);
    EXPECT_EQ(r->Payload.text(), R"({"k":1})");
    EXPECT_EQ(r->In.Name, "n");
}

TEST(JsonRecord, NullLeavesMembersEmpty) {
    auto r =
        qr::json::decode<Rec>(R"({"type":null,"code":null,"list":null,"payload":null,"in":null})");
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
        R"({"count":1.5})",
        R"({"count":1e3})",
        R"({"count":"7"})",
        R"({"count":9223372036854775808})",
        R"({"flag":1})",
        R"({"flag":"true"})",
        R"({"list":"one"})",
        R"({"list":[1]})",
        R"({"type":5})",
        R"({"in":"x"})",
        R"([])",
        R"("string")",
        R"({"code":true})",
    };
    for (const char* b : bad) EXPECT_FALSE(qr::json::decode<Rec>(b)) << b;
    auto ok = qr::json::decode<Rec>(R"({"count":-9223372036854775808,"code":3})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Count, INT64_MIN);
    EXPECT_EQ(ok->Code, 3);
}

}  // namespace

namespace {

using qr::json::Rest;

// What one text decodes to: the record's Type, or the exact error text.
struct DecodeCase {
    std::string text;
    Rest rest;
    bool ok;
    std::string want;  // Type when ok, else the error text
};

TEST(JsonRecord, DecodeTable) {
    const std::string fffd = "\xEF\xBF\xBD";
    const DecodeCase cases[] = {
        // Only white space may follow the value, unless the caller says otherwise.
        {R"({"type":"a"} garbage)", Rest::WhiteSpace, false,
         "json: invalid character 'g' after top-level value"},
        {R"({"type":"a"} garbage)", Rest::Ignored, true, "a"},
        {R"({"type":"a"}{"type":"b"})", Rest::WhiteSpace, false,
         "json: invalid character '{' after top-level value"},
        {R"({"type":"a"}{"type":"b"})", Rest::Ignored, true, "a"},
        {" \t\r\n{\"type\":\"a\"} \t\r\n", Rest::WhiteSpace, true, "a"},
        {"null 1", Rest::WhiteSpace, false, "json: invalid character '1' after top-level value"},
        {"{\"type\":\"a\"}\xE2\x80\xA8", Rest::WhiteSpace, false,
         "json: invalid character '\\u2028' after top-level value"},
        // Lone surrogates and invalid UTF-8 read as U+FFFD.
        {R"({"type":"\ud800x"})", Rest::WhiteSpace, true, fffd + "x"},
        {R"({"type":"\udc00"})", Rest::WhiteSpace, true, fffd},
        {R"({"type":"\ud800\u0041"})", Rest::WhiteSpace, true, fffd + "A"},
        {R"({"type":"\ud800\ud83d\ude00"})", Rest::WhiteSpace, true, fffd + "\xF0\x9F\x98\x80"},
        {R"({"type":"\ud83d\ude00\u00e9\u0000"})", Rest::WhiteSpace, true,
         std::string("\xF0\x9F\x98\x80\xC3\xA9\0", 7)},
        {"{\"type\":\"a\xff"
         "b\"}",
         Rest::WhiteSpace, true, "a" + fffd + "b"},
        {"{\"type\":\"\xE4\xB8\"}", Rest::WhiteSpace, true, fffd + fffd},
        {"{\"type\":\"\xED\xA0\x80\"}", Rest::WhiteSpace, true, fffd + fffd + fffd},
        {"{\"type\":\"\xC0\xAF\xE4\xB8\xAD\"}", Rest::WhiteSpace, true,
         fffd + fffd + "\xE4\xB8\xAD"},
        {"{\"typ\xff\":\"x\",\"type\":\"y\"}", Rest::WhiteSpace, true, "y"},
        // Syntax errors in our own words, the input's characters escaped.
        {"False", Rest::WhiteSpace, false,
         "json: invalid character 'F' looking for beginning of value"},
        {"", Rest::Ignored, false, "json: unexpected end of input"},
        {"  ", Rest::WhiteSpace, false, "json: unexpected end of input"},
        {R"({"type":"a")", Rest::Ignored, false, "json: unexpected end of input"},
        {R"({"type":"a)", Rest::Ignored, false, "json: unexpected end of input"},
        {"\x1b[31m", Rest::WhiteSpace, false,
         "json: invalid character '\\x1b' looking for beginning of value"},
        {"\xff", Rest::WhiteSpace, false,
         "json: invalid character '\\xff' looking for beginning of value"},
        {"\xE4\xB8\xAD", Rest::WhiteSpace, false,
         "json: invalid character '\xE4\xB8\xAD' looking for beginning of value"},
        {"'x'", Rest::WhiteSpace, false,
         "json: invalid character '\\'' looking for beginning of value"},
        {"{\"type\":\"a\nb\"}", Rest::WhiteSpace, false,
         "json: invalid character '\\n' in string literal"},
        {"{\"type\":\"a\x01\"}", Rest::WhiteSpace, false,
         "json: invalid character '\\x01' in string literal"},
        {R"({"type":"\x"})", Rest::WhiteSpace, false,
         "json: invalid character 'x' in string escape code"},
        {R"({"type":"\u12g4"})", Rest::WhiteSpace, false,
         "json: invalid character 'g' in \\u hexadecimal character escape"},
        {R"({"type":tru})", Rest::WhiteSpace, false,
         "json: invalid character '}' in literal true (expecting 'e')"},
        {R"({"count":-x})", Rest::WhiteSpace, false,
         "json: invalid character 'x' in numeric literal"},
        {R"({"count":1.})", Rest::WhiteSpace, false,
         "json: invalid character '}' after decimal point in numeric literal"},
        {R"({"count":1e+})", Rest::WhiteSpace, false,
         "json: invalid character '}' in exponent of numeric literal"},
        {R"({"count":01})", Rest::WhiteSpace, false,
         "json: invalid character '1' after object key:value pair"},
        {R"({"type" "a"})", Rest::WhiteSpace, false,
         "json: invalid character '\"' after object key"},
        {R"({"type":"a",})", Rest::WhiteSpace, false,
         "json: invalid character '}' looking for beginning of object key string"},
        {R"({"list":["a" "b"]})", Rest::WhiteSpace, false,
         "json: invalid character '\"' after array element"},
        {R"({"list":["a",]})", Rest::WhiteSpace, false,
         "json: invalid character ']' looking for beginning of value"},
        // Wrong types, naming the member; a syntax error later in the text wins.
        {R"({"count":"7"})", Rest::WhiteSpace, false,
         "json: cannot decode string into field \"count\" of type integer"},
        {R"({"count":1.5})", Rest::WhiteSpace, false,
         "json: cannot decode number 1.5 into field \"count\" of type integer"},
        {R"({"flag":1,"count":"7"})", Rest::WhiteSpace, false,
         "json: cannot decode number into field \"flag\" of type bool"},
        {R"({"in":{"name":5}})", Rest::WhiteSpace, false,
         "json: cannot decode number into field \"in.name\" of type string"},
        {R"({"list":[1]})", Rest::WhiteSpace, false,
         "json: cannot decode number into field \"list\" of type string"},
        {R"([])", Rest::WhiteSpace, false, "json: cannot decode array into value of type object"},
        {R"({"count":"7"} x)", Rest::WhiteSpace, false,
         "json: invalid character 'x' after top-level value"},
        {R"({"count":"7","type":[1 2]})", Rest::WhiteSpace, false,
         "json: invalid character '2' after array element"},
    };
    for (const auto& c : cases) {
        auto r = qr::json::decode<Rec>(c.text, c.rest);
        if (c.ok) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().text();
            EXPECT_EQ(r->Type, c.want) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().text(), c.want) << c.text;
        }
    }
}

TEST(JsonRecord, RawKeepsTheValueAsCompactTextWithOurEscaping) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {" [ 1 , -0.5e+3 , true,false , null ] ", "[1,-0.5e+3,true,false,null]"},
        {"{ \"k\" : { \"<\" : \"a&b>\" } , \"k\" : [ ] }",
         R"({"k":{"\u003c":"a\u0026b\u003e"},"k":[]})"},
        {R"("\u0041\/\ud800\n")", "\"A/\xEF\xBF\xBD\\n\""},
        {"\"\xff\"", "\"\xEF\xBF\xBD\""},
        {"[[[]],{}]", "[[[]],{}]"},
    };
    for (const auto& c : cases) {
        auto r = qr::json::decode<Rec>("{\"payload\":" + c.in + "}");
        ASSERT_TRUE(r) << c.in << ": " << r.error().text();
        EXPECT_EQ(r->Payload.text(), c.out) << c.in;
        auto again = qr::json::Raw::fromText(c.in);
        ASSERT_TRUE(again) << c.in;
        EXPECT_EQ(again->text(), c.out);
        EXPECT_EQ(qr::json::write(again->value()), c.out);
    }
    EXPECT_FALSE(qr::json::Raw::fromText("[1] [2]"));
    EXPECT_FALSE(qr::json::decode<Rec>(R"({"payload":[1,}})"));
}

}  // namespace

namespace {

struct Point {
    double X = 0;
    double Y = 0;
    static constexpr auto jsonFields() {
        return std::tuple{qr::json::field("x", &Point::X), qr::json::omitEmpty("y", &Point::Y)};
    }
};

TEST(JsonRecord, DoubleMembers) {
    EXPECT_EQ(qr::json::encode(Point{}), R"({"x":0})");
    EXPECT_EQ(qr::json::encode(Point{0.1, -2.5e-7}), R"({"x":0.1,"y":-2.5e-07})");
    EXPECT_EQ(qr::json::encode(Point{1.0 / 0.0, 3}), R"({"x":null,"y":3})");
    auto p = qr::json::decode<Point>(R"({"X":-1.25E+2,"y":7})");
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(p->X, -125);
    EXPECT_EQ(p->Y, 7);
    auto s = qr::json::decode<Point>(R"({"x":"1"})");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "json: cannot decode string into field \"x\" of type number");
    auto big = qr::json::decode<Point>(R"({"y":1e999})");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(),
              "json: cannot decode number 1e999 into field \"y\" of type number");
}

}  // namespace
