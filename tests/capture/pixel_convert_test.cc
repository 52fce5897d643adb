#include "capture/pixel_convert.h"

#include <gtest/gtest.h>

#include <vector>

using namespace qr::capture;

namespace {

// One pixel (r, g, b) = (0x12, 0xAB, 0xF0) in various server layouts; every
// layout must give the same RGBA bytes with alpha 255, whatever the pad byte.
struct LayoutCase {
    const char* name;
    PixelLayout layout;
    std::vector<uint8_t> pixelBytes;  // one source pixel
    uint8_t r, g, b;                  // expected
};

class ConvertLayouts : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ConvertLayouts, GivesRGBAWithOpaqueAlpha) {
    const auto& c = GetParam();
    ASSERT_TRUE(supportedLayout(c.layout));
    // 23 pixels a row: the 8- and 4-pixel vector steps and a plain tail; 2 rows with padding.
    const int64_t w = 23, bpp = c.layout.bitsPerPixel / 8;
    PixelLayout l = c.layout;
    l.bytesPerLine = w * bpp + 5;
    std::vector<uint8_t> src(size_t(l.bytesPerLine * 2), 0xEE);
    for (int64_t y = 0; y < 2; ++y)
        for (int64_t x = 0; x < w; ++x)
            for (int64_t k = 0; k < bpp; ++k)
                src[size_t(y * l.bytesPerLine + x * bpp + k)] = c.pixelBytes[size_t(k)];
    std::vector<uint8_t> dst(size_t(w * 4 * 2), 0);
    convertToRGBA(l, src.data(), w, 2, dst.data(), w * 4);
    for (int64_t i = 0; i < w * 2; ++i) {
        EXPECT_EQ(dst[size_t(i * 4 + 0)], c.r) << c.name << " pixel " << i;
        EXPECT_EQ(dst[size_t(i * 4 + 1)], c.g) << c.name << " pixel " << i;
        EXPECT_EQ(dst[size_t(i * 4 + 2)], c.b) << c.name << " pixel " << i;
        EXPECT_EQ(dst[size_t(i * 4 + 3)], 255) << c.name << " pixel " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ConvertLayouts,
    ::testing::Values(
        // Xvfb and most servers: B, G, R, pad (pad 0).
        LayoutCase{"bgrx_lsb",
                   {32, 0, false, 0xff0000, 0xff00, 0xff},
                   {0xF0, 0xAB, 0x12, 0x00},
                   0x12,
                   0xAB,
                   0xF0},
        // a pad byte that is not zero must not leak into alpha
        LayoutCase{"bgrx_pad_ff",
                   {32, 0, false, 0xff0000, 0xff00, 0xff},
                   {0xF0, 0xAB, 0x12, 0x7F},
                   0x12,
                   0xAB,
                   0xF0},
        // a big-endian server: pad, R, G, B in memory
        LayoutCase{"xrgb_msb",
                   {32, 0, true, 0xff0000, 0xff00, 0xff},
                   {0x00, 0x12, 0xAB, 0xF0},
                   0x12,
                   0xAB,
                   0xF0},
        // red and blue swapped masks
        LayoutCase{"rgbx_lsb",
                   {32, 0, false, 0xff, 0xff00, 0xff0000},
                   {0x12, 0xAB, 0xF0, 0x00},
                   0x12,
                   0xAB,
                   0xF0},
        LayoutCase{
            "bgr24", {24, 0, false, 0xff0000, 0xff00, 0xff}, {0xF0, 0xAB, 0x12}, 0x12, 0xAB, 0xF0},
        // 5-6-5: r=2 of 31, g=42 of 63, b=30 of 31 -> expanded to 8 bits
        LayoutCase{
            "rgb565_lsb", {16, 0, false, 0xf800, 0x07e0, 0x001f}, {0x5E, 0x15}, 16, 170, 247},
        LayoutCase{
            "rgb565_msb", {16, 0, true, 0xf800, 0x07e0, 0x001f}, {0x15, 0x5E}, 16, 170, 247}));

TEST(ConvertLayouts, RefusesWhatItCannotRead) {
    EXPECT_FALSE(supportedLayout({8, 0, false, 0xe0, 0x1c, 0x03}));
    EXPECT_FALSE(supportedLayout({32, 0, false, 0xff00ff, 0xff00, 0xff}));  // not contiguous
    EXPECT_FALSE(supportedLayout({16, 0, false, 0xff0000, 0xff00, 0xff}));  // masks past 16 bits
    EXPECT_FALSE(supportedLayout({32, 0, false, 0, 0xff00, 0xff}));
}

}  // namespace
