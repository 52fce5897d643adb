#include "capture/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>

#include "capture/scale.h"
#include "jpeg_inspect.h"

using namespace qr::capture;
using qr::testing::decodeJpeg;
using qr::testing::expectedQuantTable;
using qr::testing::inspectJpeg;

namespace {

std::shared_ptr<Frame> solid(int64_t w, int64_t h, uint8_t r, uint8_t g, uint8_t b) {
    auto f = makeFrame(w, h);
    for (int64_t i = 0; i < w * h; ++i) {
        f->pix[size_t(i * 4)] = r;
        f->pix[size_t(i * 4 + 1)] = g;
        f->pix[size_t(i * 4 + 2)] = b;
        f->pix[size_t(i * 4 + 3)] = 255;
    }
    return f;
}

std::shared_ptr<Frame> noise(int64_t w, int64_t h, unsigned seed) {
    auto f = makeFrame(w, h);
    std::mt19937 rng(seed);
    for (auto& v : f->pix) v = uint8_t(rng());
    return f;
}

TEST(Jpeg, BaselineColour420WithoutApplicationSegments) {
    // Odd sizes, and alpha that must not matter.
    auto f = solid(321, 203, 200, 30, 90);
    for (int64_t i = 3; i < int64_t(f->pix.size()); i += 4) f->pix[size_t(i)] = uint8_t(i);
    JpegEncoder enc;
    std::vector<uint8_t> out;
    ASSERT_FALSE(enc.encode(*f, 55, out));
    auto info = inspectJpeg(out.data(), out.size());
    ASSERT_EQ(info.error, "");
    EXPECT_TRUE(info.startsWithSOI);
    EXPECT_TRUE(info.endsWithEOI);
    EXPECT_EQ(std::count(info.markers.begin(), info.markers.end(), 0xC0), 1)
        << "one SOF0 (baseline)";
    for (uint8_t m : info.markers) {
        EXPECT_FALSE(m >= 0xE0 && m <= 0xEF) << "APP" << int(m - 0xE0) << " segment";
        EXPECT_FALSE(m >= 0xC1 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC)
            << "non-baseline SOF " << int(m);
    }
    EXPECT_EQ(info.width, 321);
    EXPECT_EQ(info.height, 203);
    ASSERT_EQ(info.components, 3);
    EXPECT_EQ(info.sampling[0][0], 2);
    EXPECT_EQ(info.sampling[0][1], 2);
    for (int c = 1; c < 3; ++c) {
        EXPECT_EQ(info.sampling[c][0], 1);
        EXPECT_EQ(info.sampling[c][1], 1);
    }
    auto img = decodeJpeg(out.data(), out.size());
    ASSERT_EQ(img.error, "");
    ASSERT_EQ(img.width, 321);
    const uint8_t* p = img.at(160, 100);
    EXPECT_NEAR(p[0], 200, 4);
    EXPECT_NEAR(p[1], 30, 4);
    EXPECT_NEAR(p[2], 90, 4);
}

// The quality is clamped in 64 bits before narrowing; the tables are Annex
// K's scaled the IJG way.
struct QualityCase {
    int64_t given;
    int effective;
};

class JpegQuality : public ::testing::TestWithParam<QualityCase> {};

TEST_P(JpegQuality, QuantisationTablesOfTheClampedQuality) {
    const auto& c = GetParam();
    EXPECT_EQ(clampQuality(c.given), c.effective);
    JpegEncoder enc;
    std::vector<uint8_t> out;
    ASSERT_FALSE(enc.encode(*solid(16, 16, 1, 2, 3), c.given, out));
    auto info = inspectJpeg(out.data(), out.size());
    ASSERT_EQ(info.quantTables.size(), 2u);
    EXPECT_EQ(info.quantTables[0], expectedQuantTable(c.effective, false));
    EXPECT_EQ(info.quantTables[1], expectedQuantTable(c.effective, true));
}

INSTANTIATE_TEST_SUITE_P(Clamp, JpegQuality,
                         ::testing::Values(QualityCase{0, 1}, QualityCase{1, 1}, QualityCase{-7, 1},
                                           QualityCase{INT64_MIN, 1}, QualityCase{55, 55},
                                           QualityCase{49, 49}, QualityCase{100, 100},
                                           QualityCase{150, 100},
                                           // would be negative if narrowed to 32 bits first
                                           QualityCase{int64_t(1) << 32 | 0x80000000, 100},
                                           QualityCase{INT64_MAX, 100}));

TEST(Jpeg, TooWideFrameFailsQuietlyAndTheEncoderGoesOn) {
    JpegEncoder enc;
    std::vector<uint8_t> out;
    auto wide = makeFrame(65501, 1);
    qr::Error err = enc.encode(*wide, 55, out);
    EXPECT_TRUE(err);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(enc.encode(*makeFrame(1, 65501), 55, out)) << "too high fails as well";
    // The same encoder still works afterwards.
    ASSERT_FALSE(enc.encode(*solid(64, 48, 10, 200, 10), 55, out));
    auto img = decodeJpeg(out.data(), out.size());
    EXPECT_EQ(img.width, 64);
    EXPECT_EQ(img.height, 48);
}

// The screen's own order, as a grabber lends it: red and blue swapped, the
// fourth byte padding of any value, rows strided.
struct Bgrx {
    std::vector<uint8_t> bytes;
    PixelView view;
};
Bgrx asBgrx(const Frame& rgba, uint8_t pad, int64_t extra) {
    Bgrx b;
    const int64_t stride = rgba.width() * 4 + extra;
    b.bytes.assign(size_t(stride * rgba.height()), 0x5A);
    for (int64_t y = 0; y < rgba.height(); ++y)
        for (int64_t x = 0; x < rgba.width(); ++x) {
            const uint8_t* s = rgba.at(x, y);
            uint8_t* d = b.bytes.data() + y * stride + x * 4;
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = pad;
        }
    b.view = {b.bytes.data(), rgba.width(), rgba.height(), stride, Channels::BGRX};
    return b;
}

TEST(Jpeg, BgrxPixelsEncodeToTheBytesOfTheirRgba) {
    JpegEncoder enc;
    auto rgba = noise(333, 187, 11);  // odd sizes: partial blocks and MCUs
    for (int q : {10, 55, 95}) {
        std::vector<uint8_t> fromRgba, fromBgrx;
        ASSERT_FALSE(enc.encode(*rgba, q, fromRgba));
        for (auto [pad, extra] : {std::pair<uint8_t, int64_t>{0, 0}, {255, 64}}) {
            Bgrx b = asBgrx(*rgba, pad, extra);
            ASSERT_FALSE(enc.encode(b.view, q, fromBgrx));
            EXPECT_EQ(fromBgrx, fromRgba) << "q" << q << " pad " << int(pad);
        }
    }
}

// Scaled band by band while encoding: the bytes of the scaled frame's JPEG,
// from either order, shrinking and enlarging, sizes not a multiple of a band.
TEST(Jpeg, ScaledWhileEncodingGivesTheBytesOfTheScaledFrame) {
    JpegEncoder enc;
    auto rgba = noise(801, 451, 3);
    Bgrx b = asBgrx(*rgba, 0, 36);
    for (auto [w, h] : {std::pair<int64_t, int64_t>{640, 360}, {333, 17}, {1000, 563}}) {
        std::vector<uint8_t> want, fromRgba, fromBgrx;
        ASSERT_FALSE(enc.encode(*scaleTo(rgba, w, h), 55, want));
        ASSERT_FALSE(enc.encode(viewOf(*rgba), w, h, 55, fromRgba));
        ASSERT_FALSE(enc.encode(b.view, w, h, 55, fromBgrx));
        EXPECT_EQ(fromRgba, want) << w << "x" << h;
        EXPECT_EQ(fromBgrx, want) << w << "x" << h;
    }
    // The encoder goes on at the source's own size after scaled frames.
    std::vector<uint8_t> own, again;
    ASSERT_FALSE(enc.encode(*rgba, 55, own));
    ASSERT_FALSE(enc.encode(b.view, 801, 451, 55, again));
    EXPECT_EQ(again, own);
}

TEST(Jpeg, OneBufferIsReusedAndGrowsWhenNeeded) {
    JpegEncoder enc;
    std::vector<uint8_t> out;
    // Noise at q100 is far larger than the initial 64 KiB: the buffer grows.
    auto big = noise(800, 600, 7);
    ASSERT_FALSE(enc.encode(*big, 100, out));
    size_t bigSize = out.size();
    EXPECT_GT(bigSize, 64u * 1024);
    auto img = decodeJpeg(out.data(), out.size());
    ASSERT_EQ(img.error, "");
    EXPECT_EQ(img.width, 800);
    const uint8_t* keep = out.data();
    size_t cap = out.capacity();
    // A small frame afterwards: emptied, written into the same storage.
    ASSERT_FALSE(enc.encode(*solid(32, 32, 0, 0, 255), 55, out));
    EXPECT_LT(out.size(), bigSize);
    EXPECT_EQ(out.data(), keep);
    EXPECT_EQ(out.capacity(), cap);
    auto small = decodeJpeg(out.data(), out.size());
    ASSERT_EQ(small.width, 32);
    EXPECT_NEAR(small.at(16, 16)[2], 255, 3);
}

}  // namespace
