// RTCP packets: known byte vectors (written out here from RFC 3550, 4585,
// 5104 and the transport-wide feedback draft) and build/parse round trips.
#include "rtc/impl/rtcp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qr::rtc::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(Rtcp, KnownPacketsParse) {
    const Bytes pli = {0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD};
    const Bytes nack = {0x81, 0xCD, 0x00, 0x03, 0, 0, 0, 1, 0, 0, 0, 9, 0x12, 0x34, 0x00, 0x05};
    const Bytes fir = {0x84, 0xCE, 0x00, 0x04, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 7, 0, 0, 0};
    // base 5, 4 statuses, reference time 1, count 0; a run of two
    // small deltas, then a one-bit vector: not received, received; three
    // one-byte deltas and padding.
    const Bytes twcc = {0x8F, 0xCD, 0x00, 0x06, 0,    0,    0,    1,    0,    0,
                        0,    9,    0x00, 0x05, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00,
                        0x20, 0x02, 0x90, 0x00, 4,    4,    4,    0};
    Bytes all;
    for (const Bytes* b : {&pli, &nack, &fir, &twcc}) all.insert(all.end(), b->begin(), b->end());
    auto c = parse(all);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->plis.size(), 1u);
    EXPECT_EQ(c->plis[0], (Pli{1, 0xAABBCCDD}));
    ASSERT_EQ(c->nacks.size(), 1u);
    EXPECT_EQ(c->nacks[0].mediaSsrc, 9u);
    EXPECT_EQ(c->nacks[0].lost, (std::vector<uint16_t>{0x1234, 0x1235, 0x1237}));
    ASSERT_EQ(c->firs.size(), 1u);
    EXPECT_EQ(c->firs[0].entries, (std::vector<Fir::Entry>{{9, 7}}));
    ASSERT_EQ(c->transportFeedback.size(), 1u);
    const TransportFeedback& f = c->transportFeedback[0];
    EXPECT_EQ(f.baseSequence, 5);
    EXPECT_EQ(f.statusCount, 4);
    EXPECT_EQ(f.referenceTime, 1);
    EXPECT_EQ(f.received, 3u);
    EXPECT_EQ(f.lost, 1u);
}

TEST(Rtcp, BuiltPacketsHaveTheKnownBytes) {
    Bytes out;
    appendPli({1, 0xAABBCCDD}, out);
    EXPECT_EQ(out, (Bytes{0x81, 0xCE, 0x00, 0x02, 0, 0, 0, 1, 0xAA, 0xBB, 0xCC, 0xDD}));
    out.clear();
    appendNack({1, 9, {0x1234, 0x1235, 0x1237, 0x1300}}, out);
    EXPECT_EQ(out, (Bytes{0x81, 0xCD, 0x00, 0x04, 0,    0,    0,    1,    0,    0,
                          0,    9,    0x12, 0x34, 0x00, 0x05, 0x13, 0x00, 0x00, 0x00}));
    out.clear();
    appendSdesCname(5, "ab", out);
    EXPECT_EQ(out, (Bytes{0x81, 0xCA, 0x00, 0x03, 0, 0, 0, 5, 1, 2, 'a', 'b', 0, 0, 0, 0}));
}

TEST(Rtcp, ReportsRoundTripInACompoundPacket) {
    ReportBlock b1{7, 25, -3, 0x00011234, 40, 0x12345678, 65536};
    ReportBlock b2{8, 0, 0x7fffff, 99, 0, 0, 0};
    SenderReport sr{42, 0x0123456789ABCDEFull, 90000, 1000, 1200000, {b1, b2}};
    ReceiverReport rr{43, {b2}};
    Fir fir{43, {{42, 3}, {44, 4}}};
    Nack nack{43, 42, {10, 11, 26, 27, 65535, 0}};
    Bytes out;
    appendSenderReport(sr, out);
    appendSdesCname(42, "cname-of-the-sender", out);
    appendReceiverReport(rr, out);
    appendFir(fir, out);
    appendNack(nack, out);
    EXPECT_EQ(out.size() % 4, 0u);
    auto c = parse(out);
    ASSERT_TRUE(c);
    ASSERT_EQ(c->senderReports.size(), 1u);
    EXPECT_EQ(c->senderReports[0], sr);
    ASSERT_EQ(c->receiverReports.size(), 1u);
    EXPECT_EQ(c->receiverReports[0], rr);
    ASSERT_EQ(c->firs.size(), 1u);
    EXPECT_EQ(c->firs[0], fir);
    ASSERT_EQ(c->nacks.size(), 1u);
    EXPECT_EQ(c->nacks[0], nack) << "wrapping sequence numbers share a PID/BLP pair";
}

TEST(Rtcp, MalformedInputIsRefusedWithoutReadingPastIt) {
    Bytes sr;
    appendSenderReport({1, 2, 3, 4, 5, {{6, 0, 0, 0, 0, 0, 0}}}, sr);
    struct Case {
        const char* name;
        Bytes bytes;
        bool ok;
    };
    Bytes truncated(sr.begin(), sr.end() - 4);
    Bytes badVersion = sr;
    badVersion[0] = 0x41;
    Bytes tooLong = sr;
    tooLong[3] = static_cast<uint8_t>(tooLong[3] + 1);
    Bytes shortBody = {0x80, 0xC8, 0x00, 0x01, 0, 0, 0, 1};  // an SR without its sender info
    Bytes unknown = {0x80, 0xCB, 0x00, 0x01, 0, 0, 0, 1};    // BYE
    const Case cases[] = {{"whole", sr, true},
                          {"truncated", truncated, false},
                          {"version 1", badVersion, false},
                          {"length past the end", tooLong, false},
                          {"empty", {}, false},
                          {"short sender report", shortBody, true},
                          {"unknown type", unknown, true}};
    for (const Case& c : cases) {
        auto parsed = parse(c.bytes);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    }
    auto s = parse(shortBody);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->senderReports.empty()) << "a malformed known packet is skipped";
}

TEST(Rtcp, TellsRtcpFromRtpAndConvertsTime) {
    EXPECT_TRUE(isRtcp(Bytes{0x80, 200}));
    EXPECT_TRUE(isRtcp(Bytes{0x81, 206}));
    EXPECT_FALSE(isRtcp(Bytes{0x80, 102}));
    EXPECT_FALSE(isRtcp(Bytes{0x80, 0x80 | 102}));  // RTP with the marker bit
    EXPECT_FALSE(isRtcp(Bytes{0x80}));
    EXPECT_EQ(ntpFromUnixNs(0), 2208988800ull << 32);
    EXPECT_EQ(ntpFromUnixNs(1'500'000'000), (2208988801ull << 32) | 0x80000000u);
    EXPECT_EQ(ntpMiddle(0x0001000200030004ull), 0x00020003u);
}

}  // namespace
}  // namespace qr::rtc::rtcp
