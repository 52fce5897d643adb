// SDP, DCEP and ICE URL parsing.
#include <gtest/gtest.h>

#include "rtc/impl/dcep.h"
#include "rtc/impl/ice_url.h"
#include "rtc/impl/sdp.h"

namespace qr::rtc {
namespace {

// An answer as Chromium writes it to our offer.
const char kChromiumAnswer[] =
    "v=0\r\n"
    "o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0\r\n"
    "a=msid-semantic: WMS\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Wv7f\r\n"
    "a=ice-pwd:Bq4bN0n3NmtNsiB6lmqdyHFV\r\n"
    "a=ice-options:trickle\r\n"
    "a=fingerprint:sha-256 "
    "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:"
    "F9\r\n"
    "a=setup:active\r\n"
    "a=mid:0\r\n"
    "a=sctp-port:5000\r\n"
    "a=max-message-size:262144\r\n";

TEST(Sdp, ReadsChromiumsAnswer) {
    auto d = sdp::parse(kChromiumAnswer);
    ASSERT_TRUE(d.ok()) << d.error().text();
    auto t = sdp::readTransport(*d);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->iceUfrag, "Wv7f");
    EXPECT_EQ(t->icePwd, "Bq4bN0n3NmtNsiB6lmqdyHFV");
    EXPECT_EQ(t->fingerprintAlgorithm, "sha-256");
    ASSERT_EQ(t->fingerprint.size(), 32u);
    EXPECT_EQ(t->fingerprint[0], 0x0A);
    EXPECT_EQ(t->setup, sdp::Setup::Active);
    EXPECT_EQ(t->dataMid, "0");
    EXPECT_EQ(t->sctpPort, 5000);
    EXPECT_EQ(t->maxMessageSize, 262144u);
    EXPECT_TRUE(t->candidates.empty());
}

std::string replace(std::string s, const std::string& from, const std::string& to) {
    size_t at = s.find(from);
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

struct AnswerCase {
    const char* name;
    std::string sdp;
    bool ok;
    uint64_t maxMessageSize;
};

class SdpAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(SdpAnswers, Case) {
    const auto& c = GetParam();
    auto d = sdp::parse(c.sdp);
    Result<sdp::Transport> t = d.ok() ? sdp::readTransport(*d) : Result<sdp::Transport>(d.error());
    ASSERT_EQ(t.ok(), c.ok) << c.name << ": " << (t.ok() ? "" : t.error().text());
    if (t.ok()) {
        EXPECT_EQ(t->maxMessageSize, c.maxMessageSize) << c.name;
    }
}

const std::string A = kChromiumAnswer;
INSTANTIATE_TEST_SUITE_P(
    Table, SdpAnswers,
    ::testing::Values(
        AnswerCase{"as is", A, true, 262144},
        AnswerCase{"LF only", replace(replace(A, "\r\n", "\n"), "\r\n", "\n"), true, 262144},
        AnswerCase{"no max-message-size", replace(A, "a=max-message-size:262144\r\n", ""), true,
                   65536},
        AnswerCase{"max-message-size 0",
                   replace(A, "max-message-size:262144", "max-message-size:0"), true, 0},
        AnswerCase{"bad max-message-size",
                   replace(A, "max-message-size:262144", "max-message-size:-1"), false, 0},
        AnswerCase{"no fingerprint", replace(A, "a=fingerprint:", "a=xfingerprint:"), false, 0},
        AnswerCase{"bad fingerprint hex", replace(A, "0A:1B", "0G:1B"), false, 0},
        AnswerCase{"no ufrag", replace(A, "a=ice-ufrag:Wv7f\r\n", ""), false, 0},
        AnswerCase{"no pwd", replace(A, "a=ice-pwd:", "a=ice-pw:"), false, 0},
        AnswerCase{"rejected section", replace(A, "m=application 9", "m=application 0"), false, 0},
        AnswerCase{"no application section", replace(A, "m=application", "m=audio"), false, 0},
        AnswerCase{"malformed m line",
                   replace(A, "m=application 9 UDP/DTLS/SCTP", "m=application x"), false, 0},
        AnswerCase{"not SDP", "hello", false, 0}, AnswerCase{"empty", "", false, 0},
        AnswerCase{"bad setup", replace(A, "setup:active", "setup:sideways"), false, 0},
        AnswerCase{
            "session-level fingerprint",
            replace(replace(A, "a=msid-semantic: WMS\r\n",
                            "a=fingerprint:sha-1 "
                            "00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"),
                    "a=fingerprint:sha-256", "a=x-fp:sha-256"),
            true, 262144}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(Sdp, CandidatesInTheAnswerAreCollected) {
    std::string s =
        A + "a=candidate:1 1 udp 2130706431 127.0.0.1 5555 typ host\r\na=end-of-candidates\r\n";
    auto t = sdp::readTransport(*sdp::parse(s));
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->candidates.size(), 1u);
    EXPECT_EQ(t->candidates[0], "candidate:1 1 udp 2130706431 127.0.0.1 5555 typ host");
    EXPECT_TRUE(t->endOfCandidates);
}

TEST(Sdp, OurOfferHasWhatChromiumRequires) {
    sdp::LocalTransport local{"abcd", "0123456789abcdefghijkl", "AA:BB", sdp::Setup::Actpass};
    std::string offer = sdp::write(local, 42, {sdp::applicationSection("0")});
    for (const char* line :
         {"v=0\r\n", "o=- 42 2 IN IP4 127.0.0.1\r\n", "s=-\r\n", "t=0 0\r\n",
          "a=group:BUNDLE 0\r\n", "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
          "a=ice-ufrag:abcd\r\n", "a=ice-pwd:0123456789abcdefghijkl\r\n",
          "a=fingerprint:sha-256 AA:BB\r\n", "a=setup:actpass\r\n", "a=mid:0\r\n",
          "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n"})
        EXPECT_NE(offer.find(line), std::string::npos) << line;
    EXPECT_EQ(offer.find("a=candidate"), std::string::npos);
    EXPECT_EQ(offer.find("m="), offer.find("m=application"));
}

TEST(Dcep, OpenRoundTripsAndMatchesTheWireLayout) {
    dcep::Open o;
    o.label = "input";
    std::string bytes = dcep::serialize(o);
    EXPECT_EQ(bytes, std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00input", 17));
    auto back = dcep::parse(bytes);
    ASSERT_TRUE(back);
    auto* open = std::get_if<dcep::Open>(&*back);
    ASSERT_TRUE(open);
    EXPECT_EQ(open->label, "input");
    EXPECT_EQ(open->protocol, "");
    EXPECT_EQ(open->channelType, dcep::kReliable);
}

TEST(Dcep, MalformedMessagesAreRefused) {
    const std::string bad[] = {
        "",
        std::string("\x03", 1),
        std::string("\x03\x00\x00\x00\x00\x00\x00\x00\x00\x05\x00\x00inp", 15),  // label cut short
        std::string("\x03\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                    12),  // unknown channel type
        std::string("\x04", 1),
    };
    for (const auto& b : bad) EXPECT_FALSE(dcep::parse(b)) << b.size();
    EXPECT_TRUE(std::holds_alternative<dcep::Ack>(*dcep::parse(dcep::serializeAck())));
}

struct UrlCase {
    const char* url;
    bool ok;
    IceUrl::Scheme scheme;
    const char* host;
    uint16_t port;
    IceUrl::Transport transport;
};

class IceUrls : public ::testing::TestWithParam<UrlCase> {};

TEST_P(IceUrls, Case) {
    const auto& c = GetParam();
    auto u = parseIceUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok) << c.url;
    if (!u) return;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->transport, c.transport);
}

using S = IceUrl::Scheme;
using T = IceUrl::Transport;
INSTANTIATE_TEST_SUITE_P(
    Table, IceUrls,
    ::testing::Values(UrlCase{"stun:stun.example.org", true, S::Stun, "stun.example.org", 3478,
                              T::Udp},
                      UrlCase{"stun:127.0.0.1:19302", true, S::Stun, "127.0.0.1", 19302, T::Udp},
                      UrlCase{"turn:[::1]:3479?transport=tcp", true, S::Turn, "::1", 3479, T::Tcp},
                      UrlCase{"TURN:relay:80?transport=udp", true, S::Turn, "relay", 80, T::Udp},
                      UrlCase{"turns:relay", true, S::Turns, "relay", 5349, T::Tcp},
                      UrlCase{"turns:relay?transport=udp", false, S::Turns, "", 0, T::Udp},
                      UrlCase{"turn:relay:0", false, S::Turn, "", 0, T::Udp},
                      UrlCase{"turn:relay:", false, S::Turn, "", 0, T::Udp},
                      UrlCase{"turn:relay?transport=sctp", false, S::Turn, "", 0, T::Udp},
                      UrlCase{"http://relay", false, S::Turn, "", 0, T::Udp},
                      UrlCase{"stun:", false, S::Stun, "", 0, T::Udp},
                      UrlCase{"stun:::1", false, S::Stun, "", 0, T::Udp}));

}  // namespace
}  // namespace qr::rtc
