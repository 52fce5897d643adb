// The JSON forms of session descriptions and candidates.
#include <gtest/gtest.h>

#include "rtc/peer_connection.h"

namespace qr::rtc {
namespace {

TEST(SignalingJson, OutgoingCandidateHasItsKeysInOrderAndANullFragment) {
    IceCandidate c{"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", "0", 0, std::nullopt};
    EXPECT_EQ(
        encodeCandidate(c),
        R"({"candidate":"candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host","sdpMid":"0",)"
        R"("sdpMLineIndex":0,"usernameFragment":null})");
    // A fragment given locally is still written as null.
    c.usernameFragment = "abcd";
    EXPECT_NE(encodeCandidate(c).find(R"("usernameFragment":null)"), std::string::npos);
}

TEST(SignalingJson, DescriptionEscapesHtmlCharacters) {
    SessionDescription d{SdpType::Offer, "v=0\r\ns=<&>\r\n"};
    EXPECT_EQ(encodeDescription(d), R"({"type":"offer","sdp":"v=0\r\ns=\u003c\u0026\u003e\r\n"})");
    auto back = decodeDescription(encodeDescription(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->sdp, d.sdp);
    EXPECT_EQ(back->type, SdpType::Offer);
}

struct DescriptionCase {
    const char* json;
    bool decodes;
    SdpType type;
    const char* sdp;
};

class DecodeDescription : public ::testing::TestWithParam<DescriptionCase> {};

TEST_P(DecodeDescription, Case) {
    const auto& c = GetParam();
    auto d = decodeDescription(c.json);
    ASSERT_EQ(d.has_value(), c.decodes) << c.json;
    if (!d) return;
    EXPECT_EQ(d->type, c.type);
    EXPECT_EQ(d->sdp, c.sdp);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeDescription,
    ::testing::Values(DescriptionCase{R"({"type":"answer","sdp":"v=0"})", true, SdpType::Answer,
                                      "v=0"},
                      DescriptionCase{R"({"type":"ANSWER","sdp":"x"})", true, SdpType::Answer, "x"},
                      DescriptionCase{R"({"TYPE":"Offer","SDP":"y"})", true, SdpType::Offer, "y"},
                      DescriptionCase{R"({"type":"pranswer"})", true, SdpType::Pranswer, ""},
                      DescriptionCase{R"({"type":"rollback","sdp":"","extra":[1,2]})", true,
                                      SdpType::Rollback, ""},
                      DescriptionCase{R"({"type":"bogus","sdp":"v=0"})", false, SdpType::Offer, ""},
                      DescriptionCase{R"({"sdp":"v=0"})", false, SdpType::Offer, ""},
                      DescriptionCase{R"({"type":1,"sdp":"v=0"})", false, SdpType::Offer, ""},
                      DescriptionCase{R"({"type":"answer","sdp":5})", false, SdpType::Offer, ""},
                      DescriptionCase{R"(["answer"])", false, SdpType::Offer, ""},
                      DescriptionCase{R"("answer")", false, SdpType::Offer, ""},
                      DescriptionCase{R"({"type":"answer")", false, SdpType::Offer, ""},
                      DescriptionCase{"", false, SdpType::Offer, ""}));

struct CandidateCase {
    const char* json;
    bool decodes;
    const char* candidate;
    std::optional<std::string> mid;
    std::optional<uint16_t> index;
    std::optional<std::string> ufrag;
};

class DecodeCandidate : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(DecodeCandidate, Case) {
    const auto& c = GetParam();
    auto d = decodeCandidate(c.json);
    ASSERT_EQ(d.has_value(), c.decodes) << c.json;
    if (!d) return;
    EXPECT_EQ(d->candidate, c.candidate);
    EXPECT_EQ(d->sdpMid, c.mid);
    EXPECT_EQ(d->sdpMLineIndex, c.index);
    EXPECT_EQ(d->usernameFragment, c.ufrag);
}

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeCandidate,
    ::testing::Values(
        CandidateCase{
            R"({"candidate":"candidate:1 1 udp 1 127.0.0.1 9 typ host","sdpMid":"0","sdpMLineIndex":0,"usernameFragment":"ab"})",
            true, "candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0, "ab"},
        CandidateCase{
            R"({"candidate":"c","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})", true,
            "c", std::nullopt, std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c"})", true, "c", std::nullopt, std::nullopt, std::nullopt},
        CandidateCase{R"({"CANDIDATE":"c","SdpMid":"1","sdpmlineindex":3})", true, "c", "1", 3,
                      std::nullopt},
        CandidateCase{R"({"candidate":""})", true, "", std::nullopt, std::nullopt, std::nullopt},
        CandidateCase{R"({})", true, "", std::nullopt, std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":1})", false, "", std::nullopt, std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMid":0})", false, "", std::nullopt, std::nullopt,
                      std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":"0"})", false, "", std::nullopt,
                      std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":-1})", false, "", std::nullopt,
                      std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":1.5})", false, "", std::nullopt,
                      std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":70000})", false, "", std::nullopt,
                      std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":2.0})", true, "c", std::nullopt, 2,
                      std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":1e1})", true, "c", std::nullopt, 10,
                      std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":65535})", true, "c", std::nullopt, 65535,
                      std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpMLineIndex":65536})", false, "", std::nullopt,
                      std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c","sdpmid":"a","sdpMid":"b"})", true, "c", "b",
                      std::nullopt, std::nullopt},
        CandidateCase{R"({"candidate":"c"} x)", false, "", std::nullopt, std::nullopt,
                      std::nullopt},
        CandidateCase{R"({"candidate":"c","usernameFragment":false})", false, "", std::nullopt,
                      std::nullopt, std::nullopt},
        CandidateCase{R"(null)", false, "", std::nullopt, std::nullopt, std::nullopt}));

TEST(SignalingJson, StateNames) {
    const std::pair<PeerState, const char*> names[] = {{PeerState::New, "new"},
                                                       {PeerState::Connecting, "connecting"},
                                                       {PeerState::Connected, "connected"},
                                                       {PeerState::Disconnected, "disconnected"},
                                                       {PeerState::Failed, "failed"},
                                                       {PeerState::Closed, "closed"}};
    for (auto [s, n] : names) EXPECT_EQ(stateName(s), n);
}

}  // namespace
}  // namespace qr::rtc
