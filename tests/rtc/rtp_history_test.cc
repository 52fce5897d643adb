// The retransmission store and the RTX packet format (RFC 4588).
#include "rtc/impl/rtp_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qr::rtc {
namespace {

rtp::Packet packet(uint16_t seq, uint8_t fill) {
    rtp::Packet p;
    p.header = {seq % 3 == 0, 102, seq, 1000u + seq, 0xCAFE};
    p.payload.assign(10, fill);
    return p;
}

TEST(RtpHistory, KeepsByAgeAndCapacityAndKnowsWhatItLost) {
    constexpr int64_t kMs = 1'000'000;
    RtpHistory h(16, 1000 * kMs);
    for (uint16_t s = 65528; s != 10; ++s) h.store(packet(s, static_cast<uint8_t>(s)), 0);
    EXPECT_EQ(h.size(), 16u);
    struct Case {
        uint16_t seq;
        int64_t now;
        bool found;
    };
    const Case cases[] = {{9, 0, true},             // the newest
                          {65535, 0, true},         // across the wrap
                          {65529, 0, false},        // pushed out by capacity (18 stored, 16 kept)
                          {65530, 0, true},         // the oldest kept
                          {11, 0, false},           // never sent
                          {9, 1000 * kMs, true},    // exactly as old as allowed
                          {9, 1001 * kMs, false}};  // older
    for (const Case& c : cases) {
        const rtp::Packet* p = h.find(c.seq, c.now);
        EXPECT_EQ(p != nullptr, c.found) << c.seq << " at " << c.now;
        if (p) {
            EXPECT_EQ(p->header.sequence, c.seq);
            EXPECT_EQ(p->payload, std::vector<uint8_t>(10, static_cast<uint8_t>(c.seq)));
        }
    }
}

TEST(RtpHistory, RtxCarriesTheOriginalSequenceNumberBeforeThePayload) {
    rtp::Packet original = packet(0xBEEF, 7);
    original.header.marker = true;
    rtp::Packet rtx = makeRtx(original, 103, 0xD00D, 42);
    EXPECT_EQ(rtx.header.payloadType, 103);
    EXPECT_EQ(rtx.header.ssrc, 0xD00Du);
    EXPECT_EQ(rtx.header.sequence, 42);
    EXPECT_EQ(rtx.header.timestamp, original.header.timestamp);
    EXPECT_TRUE(rtx.header.marker);
    std::vector<uint8_t> want(2 + original.payload.size(), 7);
    want[0] = 0xBE;
    want[1] = 0xEF;
    EXPECT_EQ(rtx.payload, want);
    std::vector<uint8_t> wire = rtp::serialize(rtx.header, rtx.payload);
    EXPECT_EQ(wire[1], 103u | 0x80u);
    EXPECT_EQ(wire.size(), 12u + 2u + 10u);
}

TEST(RtpHeader, OneByteExtensionsArePaddedToWords) {
    const uint8_t mid[] = {'0'};
    const uint8_t twcc[] = {0x01, 0x02};
    rtp::Extension ext[] = {{1, mid}, {4, twcc}, {15, mid}};  // 15 is reserved: left out
    std::vector<uint8_t> out;
    rtp::writeHeader({true, 102, 1, 2, 3}, ext, out);
    std::vector<uint8_t> want = {0x90, 0xE6, 0, 1, 0,    0,   0,    2,    0,    0, 0, 3,
                                 0xBE, 0xDE, 0, 2, 0x10, '0', 0x41, 0x01, 0x02, 0, 0, 0};
    EXPECT_EQ(out, want);
    out.push_back(0x55);
    auto parsed = rtp::parse(out);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->payload.size(), 1u);
    EXPECT_EQ(parsed->payload[0], 0x55);
    out.clear();
    rtp::writeHeader({false, 102, 1, 2, 3}, {}, out);
    EXPECT_EQ(out.size(), 12u) << "no block without extensions";
}

}  // namespace
}  // namespace qr::rtc
