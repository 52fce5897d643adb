// The SCTP checksum: known vectors, the table against the instruction, and
// the header field it seals and checks.
#include "rtc/impl/crc32c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qr::rtc::crc32c {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<uint8_t> out;
    for (int v : values) out.push_back(static_cast<uint8_t>(v));
    return out;
}

struct Vector {
    const char* name;
    std::vector<uint8_t> data;
    uint32_t crc;
};

std::vector<Vector> knownVectors() {
    std::vector<uint8_t> ascending(32), descending(32);
    for (int i = 0; i < 32; ++i) {
        ascending[i] = static_cast<uint8_t>(i);
        descending[i] = static_cast<uint8_t>(31 - i);
    }
    // The iSCSI Read (10) command PDU of the same appendix.
    std::vector<uint8_t> pdu = bytes({0x01, 0xc0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 0, 0,
                                      0x14, 0,    0, 0, 0, 0, 4, 0, 0, 0, 0, 0x14, 0, 0, 0, 0x18,
                                      0x28, 0,    0, 0, 0, 0, 0, 0, 2, 0, 0, 0,    0, 0, 0, 0});
    const std::string digits = "123456789";
    return {
        {"empty", {}, 0x00000000},
        {"digits", std::vector<uint8_t>(digits.begin(), digits.end()), 0xe3069283},
        {"zeros", std::vector<uint8_t>(32, 0x00), 0x8a9136aa},
        {"ones", std::vector<uint8_t>(32, 0xff), 0x62a8ab43},
        {"ascending", ascending, 0x46dd794e},
        {"descending", descending, 0x113fdb5c},
        {"iscsi_read_pdu", pdu, 0xd9963a56},
    };
}

TEST(Crc32c, KnownVectorsByEveryPath) {
    for (const Vector& v : knownVectors()) {
        SCOPED_TRACE(v.name);
        EXPECT_EQ(computeTable(v.data.data(), v.data.size()), v.crc);
        EXPECT_EQ(compute(v.data.data(), v.data.size()), v.crc);
        if (hasHardware()) {
            EXPECT_EQ(computeHardware(v.data.data(), v.data.size()), v.crc);
        }
    }
}

TEST(Crc32c, TableMatchesInstructionOnRandomData) {
    if (!hasHardware()) GTEST_SKIP() << "no SSE4.2 on this CPU";
    std::mt19937 rng(20261219);
    std::vector<uint8_t> buf(4096 + 16);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    // Every length up to a few words at every misalignment, then long runs.
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t len = 0; len <= 70; ++len) {
            ASSERT_EQ(computeTable(buf.data() + offset, len),
                      computeHardware(buf.data() + offset, len))
                << "offset " << offset << " length " << len;
        }
    }
    for (int i = 0; i < 200; ++i) {
        size_t offset = rng() % 16;
        size_t len = rng() % 4096;
        ASSERT_EQ(computeTable(buf.data() + offset, len), computeHardware(buf.data() + offset, len))
            << "offset " << offset << " length " << len;
    }
}

TEST(Crc32c, SctpSealThenCheck) {
    std::mt19937 rng(7);
    for (size_t len : {size_t{12}, size_t{13}, size_t{100}, size_t{1153}}) {
        SCOPED_TRACE(len);
        std::vector<uint8_t> packet(len);
        for (auto& b : packet) b = static_cast<uint8_t>(rng());
        sealSctp(packet.data(), packet.size());
        EXPECT_TRUE(checkSctp(packet.data(), packet.size()));
        // The field is the CRC of the packet with the field zeroed, low byte first.
        std::vector<uint8_t> zeroed = packet;
        std::fill(zeroed.begin() + 8, zeroed.begin() + 12, uint8_t{0});
        uint32_t crc = computeTable(zeroed.data(), zeroed.size());
        EXPECT_EQ(packet[8], crc & 0xff);
        EXPECT_EQ(packet[11], crc >> 24);
        for (size_t bit : {size_t{0}, size_t{8 * 9 + 3}, 8 * len - 1}) {
            std::vector<uint8_t> damaged = packet;
            damaged[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            EXPECT_FALSE(checkSctp(damaged.data(), damaged.size())) << "bit " << bit;
        }
    }
}

TEST(Crc32c, SctpShorterThanHeaderFailsTheCheck) {
    std::vector<uint8_t> packet(11, 0);
    sealSctp(packet.data(), packet.size());
    EXPECT_EQ(packet, std::vector<uint8_t>(11, 0));
    EXPECT_FALSE(checkSctp(packet.data(), packet.size()));
}

}  // namespace
}  // namespace qr::rtc::crc32c
