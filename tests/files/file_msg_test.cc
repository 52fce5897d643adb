// The channel's message format: strict decoding, encoding in key order.
#include "files/file_msg.h"

#include <gtest/gtest.h>

#include "support/fake_channel.h"

namespace qr::files {
namespace {

TEST(DecodeFileMsg, AcceptedMessages) {
    auto put = decodeFileMsg(R"({"t":"put","name":"a.txt","size":5368709120})");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->T, "put");
    EXPECT_EQ(put->Name, "a.txt");
    EXPECT_EQ(put->Size, 5368709120);
    auto get = decodeFileMsg(R"( {"T":"get","PATH":"/x","extra":[1,{"a":2}]} )");
    ASSERT_TRUE(get);
    EXPECT_EQ(get->T, "get");
    EXPECT_EQ(get->Path, "/x");
    auto neg = decodeFileMsg(R"({"t":"put","size":-1,"size":null})");
    ASSERT_TRUE(neg);
    EXPECT_EQ(neg->Size, -1);
    auto end = decodeFileMsg(R"({"t":"end","name":null})");
    ASSERT_TRUE(end);
    EXPECT_EQ(end->Name, "");
}

TEST(DecodeFileMsg, RefusedMessages) {
    const char* cases[] = {
        "",
        "null",
        "[]",
        "\"put\"",
        "not json",
        R"({"t":"put"} x)",
        R"({"t":"put"}{"t":"end"})",
        R"({"t":"put","size":"5"})",
        R"({"t":"put","size":1.5})",
        R"({"t":"put","size":1e3})",
        R"({"t":"put","size":9223372036854775808})",
        R"({"t":"put","name":7})",
        R"({"t":3})",
        R"({"t":"puts"})",
        R"({"t":"pu"})",
        R"({})",
        R"({"t":"get","path":["a"]})",
        R"({"t":"end")",
    };
    for (const char* c : cases) EXPECT_FALSE(decodeFileMsg(c)) << c;
}

TEST(DecodeFileMsg, KindIsThreeBytesNotThreeCharacters) {
    EXPECT_TRUE(decodeFileMsg(R"({"t":"取"})"));    // one character, three bytes
    EXPECT_FALSE(decodeFileMsg(R"({"t":"é"})"));    // two bytes
    EXPECT_FALSE(decodeFileMsg(R"({"t":"取x"})"));  // four bytes
}

TEST(SendFileMsg, KeysInOrderEmptyOnesLeftOut) {
    auto ch = std::make_shared<testsupport::FakeChannel>("file");
    sendFileMsg(*ch, "begin", "a<b>&.txt", "", 0, "");
    sendFileMsg(*ch, "begin", "a", "", 16385, "");
    sendFileMsg(*ch, "err", "", "", 0, "文件过大");
    sendFileMsg(*ch, "x", "n", "p", -2, "m");
    auto sent = ch->sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0], R"({"t":"begin","name":"a\u003cb\u003e\u0026.txt"})");
    EXPECT_EQ(sent[1], R"({"t":"begin","name":"a","size":16385})");
    EXPECT_EQ(sent[2], R"({"t":"err","msg":"文件过大"})");
    EXPECT_EQ(sent[3], R"({"t":"x","name":"n","path":"p","size":-2,"msg":"m"})");
    ch->state = rtc::ChannelState::Closed;
    sendFileMsg(*ch, "end", "a", "", 0, "");  // a failed send is ignored
    EXPECT_EQ(ch->sent().size(), 4u);
}

}  // namespace
}  // namespace qr::files
