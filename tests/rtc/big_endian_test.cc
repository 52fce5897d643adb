// Network-order fields over both kinds of buffer the codecs use.
#include "rtc/impl/big_endian.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qr::rtc::big_endian {
namespace {

TEST(BigEndian, BytesAndCharsReadAndWriteAlike) {
    // High bits set in every byte: a char buffer must not sign-extend.
    const std::vector<uint8_t> bytes = {0xfe, 0xdc, 0xba, 0x98, 0x81};
    const std::string chars(bytes.begin(), bytes.end());
    const std::span<const uint8_t> b(bytes);
    const std::string_view c(chars);
    EXPECT_EQ(read16(b, 0), 0xfedc);
    EXPECT_EQ(read16(c, 0), 0xfedc);
    EXPECT_EQ(read16(b, 3), 0x9881);
    EXPECT_EQ(read24(b, 1), 0xdcba98u);
    EXPECT_EQ(read24(c, 1), 0xdcba98u);
    EXPECT_EQ(read32(b, 1), 0xdcba9881u);
    EXPECT_EQ(read32(c, 1), 0xdcba9881u);

    std::vector<uint8_t> outBytes = {0x01};
    std::string outChars = "\x01";
    append16(outBytes, 0xfedc);
    append32(outBytes, 0xba988100u);
    append16(outChars, 0xfedc);
    append32(outChars, 0xba988100u);
    EXPECT_EQ(outBytes, (std::vector<uint8_t>{0x01, 0xfe, 0xdc, 0xba, 0x98, 0x81, 0x00}));
    EXPECT_EQ(outChars, std::string(outBytes.begin(), outBytes.end()));
}

}  // namespace
}  // namespace qr::rtc::big_endian
