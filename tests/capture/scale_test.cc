#include "capture/scale.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "capture/scale_rows.h"

using namespace qr::capture;

namespace {

// ---- downscale: the whole table --------------------------------------------

struct DownscaleCase {
    int64_t w, h, maxWidth;
    Even even;
    int64_t ew, eh;  // expected size
    bool same;       // the source itself comes back
};

class DownscaleTable : public ::testing::TestWithParam<DownscaleCase> {};

TEST_P(DownscaleTable, SizeAndIdentity) {
    const auto& c = GetParam();
    FramePtr src = makeFrame(c.w, c.h);
    FramePtr out = downscale(src, c.maxWidth, c.even);
    EXPECT_EQ(out->width(), c.ew);
    EXPECT_EQ(out->height(), c.eh);
    EXPECT_EQ(out == src, c.same);
    EXPECT_EQ(out->bounds.x0, 0);
    EXPECT_EQ(out->bounds.y0, 0);
    EXPECT_EQ(out->stride, c.ew * 4);
    EXPECT_EQ(out->pix.size(), size_t(c.ew * c.eh * 4));
}

// "either" rows of the table are run with both values of even.
INSTANTIATE_TEST_SUITE_P(
    Part41, DownscaleTable,
    ::testing::Values(DownscaleCase{1920, 1080, 1600, Even::No, 1600, 900, false},
                      DownscaleCase{1920, 1080, 1600, Even::Yes, 1600, 900, false},
                      DownscaleCase{2560, 1440, 1600, Even::No, 1600, 900, false},
                      DownscaleCase{2560, 1440, 1600, Even::Yes, 1600, 900, false},
                      DownscaleCase{3440, 1440, 1600, Even::Yes, 1600, 668, false},
                      DownscaleCase{3440, 1440, 1600, Even::No, 1600, 669, false},
                      DownscaleCase{1280, 1024, 1000, Even::No, 1000, 800, false},
                      DownscaleCase{1280, 1024, 1000, Even::Yes, 1000, 800, false},
                      DownscaleCase{1366, 768, 1600, Even::Yes, 1366, 768, true},
                      DownscaleCase{1365, 768, 1600, Even::Yes, 1364, 768, false},
                      DownscaleCase{1365, 767, 1600, Even::No, 1365, 767, true},
                      DownscaleCase{1919, 1079, 0, Even::Yes, 1918, 1078, false},
                      DownscaleCase{5000, 3, 1600, Even::No, 1600, 2, false},
                      DownscaleCase{1, 1, 1600, Even::Yes, 2, 2, false},
                      DownscaleCase{1, 1, 1600, Even::No, 1, 1, true},
                      // no cap at all, and a negative one
                      DownscaleCase{1920, 1080, -5, Even::No, 1920, 1080, true},
                      DownscaleCase{1920, 1080, 1920, Even::No, 1920, 1080, true}));

TEST(ScaleTo, SameSizeIsTheSourceAndOtherSizesStretch) {
    auto src = makeFrame(1600, 900);
    FramePtr p = src;
    EXPECT_EQ(scaleTo(p, 1600, 900), p);

    // 1280x1024 stretched to 1600x900: left half red, right half blue.
    auto other = makeFrame(1280, 1024);
    for (int64_t y = 0; y < 1024; ++y)
        for (int64_t x = 0; x < 1280; ++x) {
            uint8_t* px = other->row(y) + x * 4;
            px[0] = x < 640 ? 255 : 0;
            px[2] = x < 640 ? 0 : 255;
            px[3] = 255;
        }
    FramePtr o = other;
    FramePtr s = scaleTo(o, 1600, 900);
    ASSERT_NE(s, o);
    ASSERT_EQ(s->width(), 1600);
    ASSERT_EQ(s->height(), 900);
    EXPECT_EQ(s->at(10, 450)[0], 255);
    EXPECT_EQ(s->at(1590, 450)[2], 255);
    // The edge lands at 800 (stretched, aspect not kept).
    EXPECT_EQ(s->at(798, 0)[0], 255);
    EXPECT_EQ(s->at(801, 0)[2], 255);
    // No minimum size and no even rule in scaleTo.
    FramePtr tiny = scaleTo(o, 1, 3);
    EXPECT_EQ(tiny->width(), 1);
    EXPECT_EQ(tiny->height(), 3);
}

// ---- the scaler against a double-precision model of the pixel rule ---------

// (d + 0.5) * (src / dst) - 0.5, edges held, channels * 257, blend,
// truncate, shift right by 8.
std::vector<uint8_t> modelScale(const Frame& src, int64_t dw, int64_t dh) {
    const int64_t sw = src.width(), sh = src.height();
    std::vector<uint8_t> out(size_t(dw * dh * 4));
    auto axis = [](int64_t d, int64_t s, int64_t n, int64_t& i0, int64_t& i1, double& f) {
        double p = (double(d) + 0.5) * (double(s) / double(n)) - 0.5;
        if (p < 0) p = 0;
        if (p > double(s - 1)) p = double(s - 1);
        i0 = int64_t(std::floor(p));
        i1 = std::min(i0 + 1, s - 1);
        f = p - double(i0);
    };
    for (int64_t y = 0; y < dh; ++y) {
        int64_t y0, y1;
        double fy;
        axis(y, sh, dh, y0, y1, fy);
        for (int64_t x = 0; x < dw; ++x) {
            int64_t x0, x1;
            double fx;
            axis(x, sw, dw, x0, x1, fx);
            for (int c = 0; c < 4; ++c) {
                double v00 = src.at(x0, y0)[c] * 257.0, v01 = src.at(x1, y0)[c] * 257.0;
                double v10 = src.at(x0, y1)[c] * 257.0, v11 = src.at(x1, y1)[c] * 257.0;
                double top = v00 * (1 - fx) + v01 * fx, bottom = v10 * (1 - fx) + v11 * fx;
                double v = top * (1 - fy) + bottom * fy;
                out[size_t((y * dw + x) * 4 + c)] = uint8_t(uint32_t(v) >> 8);
            }
        }
    }
    return out;
}

enum class Content { White, HorizontalRamp, VerticalRamp, Noise, Checker };

std::shared_ptr<Frame> content(Content kind, int64_t w, int64_t h) {
    auto f = makeFrame(w, h);
    std::mt19937 rng(1234);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            uint8_t* p = f->row(y) + x * 4;
            for (int c = 0; c < 4; ++c) {
                switch (kind) {
                    case Content::White:
                        p[c] = 255;
                        break;
                    case Content::HorizontalRamp:
                        p[c] = uint8_t(w > 1 ? (x * 255 / (w - 1) + c * 40) % 256 : 128);
                        break;
                    case Content::VerticalRamp:
                        p[c] = uint8_t(h > 1 ? (y * 255 / (h - 1) + c * 40) % 256 : 128);
                        break;
                    case Content::Noise:
                        p[c] = uint8_t(rng());
                        break;
                    case Content::Checker:
                        p[c] = ((x ^ y) & 1) ? 255 : 0;
                        break;
                }
            }
            if (kind != Content::Noise) p[3] = 255;
        }
    return f;
}

struct ScaleCase {
    Content kind;
    int64_t sw, sh, dw, dh;
};

std::string caseName(const ::testing::TestParamInfo<ScaleCase>& info) {
    static const char* names[] = {"White", "HRamp", "VRamp", "Noise", "Checker"};
    const auto& c = info.param;
    return std::string(names[int(c.kind)]) + "_" + std::to_string(c.sw) + "x" +
           std::to_string(c.sh) + "_to_" + std::to_string(c.dw) + "x" + std::to_string(c.dh);
}

class ScalerVsModel : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScalerVsModel, WithinOneLevel) {
    const auto& c = GetParam();
    auto src = content(c.kind, c.sw, c.sh);
    auto dst = makeFrame(c.dw, c.dh);
    scaleInto(*src, *dst);
    auto want = modelScale(*src, c.dw, c.dh);
    size_t off = 0, worst = 0;
    int maxDiff = 0;
    for (size_t i = 0; i < want.size(); ++i) {
        int d = std::abs(int(dst->pix[i]) - int(want[i]));
        if (d > maxDiff) {
            maxDiff = d;
            worst = i;
        }
        if (d) ++off;
    }
    EXPECT_LE(maxDiff, 1) << "at byte " << worst << ": got " << int(dst->pix[worst]) << " want "
                          << int(want[worst]);
    // Differences are rare rounding ties, not a bias.
    EXPECT_LE(double(off), 0.02 * double(want.size()))
        << off << " of " << want.size() << " values differ";
    if (c.kind == Content::White) {
        for (size_t i = 0; i < dst->pix.size(); ++i) ASSERT_EQ(dst->pix[i], 255) << "at byte " << i;
    }
    if (c.kind != Content::Noise) {
        for (int64_t i = 3; i < int64_t(dst->pix.size()); i += 4)
            ASSERT_EQ(dst->pix[size_t(i)], 255);
    }
}

INSTANTIATE_TEST_SUITE_P(
    ShrinkAndEnlarge, ScalerVsModel,
    ::testing::Values(
        ScaleCase{Content::White, 1920, 1080, 1600, 900},
        ScaleCase{Content::White, 1280, 1024, 1600, 900}, ScaleCase{Content::White, 7, 5, 23, 19},
        ScaleCase{Content::White, 1, 1, 2, 2},
        ScaleCase{Content::HorizontalRamp, 1920, 1080, 1600, 900},
        ScaleCase{Content::HorizontalRamp, 300, 40, 1111, 77},
        ScaleCase{Content::VerticalRamp, 1920, 1080, 1600, 900},
        ScaleCase{Content::VerticalRamp, 64, 300, 33, 1001},
        ScaleCase{Content::Noise, 1920, 1080, 1600, 900},
        ScaleCase{Content::Noise, 1280, 1024, 1600, 900},
        ScaleCase{Content::Noise, 3440, 1440, 1600, 669},
        ScaleCase{Content::Noise, 5000, 3, 1600, 2}, ScaleCase{Content::Noise, 17, 13, 101, 97},
        ScaleCase{Content::Noise, 1, 9, 5, 4}, ScaleCase{Content::Noise, 9, 1, 4, 5},
        ScaleCase{Content::Noise, 2, 2, 1, 1}, ScaleCase{Content::Checker, 640, 480, 639, 479},
        ScaleCase{Content::Checker, 100, 100, 301, 299}),
    caseName);

// Worked by hand: a row [0, 255] enlarged to 4 samples at -0.25 (held),
// 0.25, 0.75 and 1.25 (held): 0, floor(0.25*65535)>>8, floor(0.75*65535)>>8, 255.
TEST(Scaler, HandComputedEnlargement) {
    auto src = makeFrame(2, 1);
    for (int c = 0; c < 4; ++c) src->pix[size_t(4 + c)] = 255;
    auto dst = makeFrame(4, 1);
    scaleInto(*src, *dst);
    const uint8_t want[4] = {0, 63, 191, 255};
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(dst->at(x, 0)[c], want[x]) << "x=" << x << " c=" << c;
}

// Shrinking by 2 samples exactly between two pixels; no wider filter means
// a 4-pixel pattern [0,0,255,255] shrinks to [0,255], not to two greys.
TEST(Scaler, ShrinkUsesOnlyTheTwoNearestPixels) {
    auto src = makeFrame(8, 1);
    const uint8_t row[8] = {0, 0, 0, 255, 255, 255, 255, 0};
    for (int x = 0; x < 8; ++x)
        for (int c = 0; c < 4; ++c) src->pix[size_t(x * 4 + c)] = row[x];
    auto dst = makeFrame(4, 1);
    scaleInto(*src, *dst);
    // Sample positions 0.5, 2.5, 4.5, 6.5.
    const uint8_t want[4] = {0, 127, 255, 127};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst->at(x, 0)[0], want[x]) << "x=" << x;
}

// ---- the vector row functions give exactly what the plain ones give ---------

TEST(ScalerRows, VectorFormsMatchPlainForms) {
    if (!qr::capture::detail::avx2Available())
        std::printf("note: no AVX2 here, its forms fall back to SSE2\n");
    std::mt19937 rng(99);
    const int64_t sizes[][2] = {{1920, 1600}, {1280, 1600}, {3, 7},       {2, 1},  {1, 5}, {17, 17},
                                {5000, 1601}, {2, 3},       {1600, 1920}, {33, 8}, {8, 33}};
    for (auto [sw, dw] : sizes) {
        std::vector<uint8_t> src(size_t(sw * 4));
        for (auto& v : src) v = uint8_t(rng());
        auto taps = qr::capture::detail::columnTaps(sw, dw);
        std::vector<int16_t> a(size_t(dw * 4)), b(size_t(dw * 4));
        qr::capture::detail::hRowScalar(src.data(), sw, taps, a.data());
        qr::capture::detail::hRowVector(src.data(), sw, taps, b.data());
        ASSERT_EQ(a, b) << sw << " -> " << dw;
        std::fill(b.begin(), b.end(), int16_t(-1));
        qr::capture::detail::hRowAvx2(src.data(), sw, taps, b.data());
        ASSERT_EQ(a, b) << "avx2 " << sw << " -> " << dw;
        for (int16_t v : a) ASSERT_LE(v, 32640);

        std::vector<int16_t> c(size_t(dw * 4));
        for (auto& v : c) v = int16_t(rng() % 32641);
        for (uint32_t w1 : {0u, 1u, 100u, 32768u, 65535u}) {
            qr::capture::detail::RowTap tap{0, 1, 65536 - w1, w1};
            std::vector<uint8_t> o1(size_t(dw * 4)), o2(size_t(dw * 4));
            qr::capture::detail::vRowScalar(a.data(), c.data(), tap, dw * 4, o1.data());
            qr::capture::detail::vRowVector(a.data(), c.data(), tap, dw * 4, o2.data());
            ASSERT_EQ(o1, o2) << sw << " -> " << dw << " w1=" << w1;
            std::fill(o2.begin(), o2.end(), uint8_t(7));
            qr::capture::detail::vRowAvx2(a.data(), c.data(), tap, dw * 4, o2.data());
            ASSERT_EQ(o1, o2) << "avx2 " << sw << " -> " << dw << " w1=" << w1;
        }
    }
}

TEST(ScalerRows, TapsStayInsideTheSource) {
    for (auto [s, d] :
         {std::pair<int64_t, int64_t>{1920, 1600}, {2, 1000}, {1000, 2}, {1, 4}, {3, 3}}) {
        auto cols = qr::capture::detail::columnTaps(s, d);
        for (int64_t x = 0; x < d; ++x) {
            ASSERT_GE(cols.left[size_t(x)], 0);
            ASSERT_LE(cols.left[size_t(x)], std::max<int64_t>(s - 2, 0));
            ASSERT_EQ((cols.weight[size_t(x)] & 0xffff) + (cols.weight[size_t(x)] >> 16), 1u << 14);
        }
        for (const auto& t : qr::capture::detail::rowTaps(s, d)) {
            ASSERT_GE(t.y0, 0);
            ASSERT_LT(t.y1, s);
            ASSERT_EQ(t.w0 + t.w1, 65536u);
        }
    }
}

// The row scaler reads a view of the screen's B,G,R,X bytes in place and
// gives downscale()'s pixels with red and blue swapped, in bands of any
// size; scaleInto() of the view gives the same.
TEST(RowScaler, ScalesAViewInItsOrderBandByBandAsDownscaleDoes) {
    auto rgba = makeFrame(801, 451);
    std::mt19937 rng(5);
    for (auto& v : rgba->pix) v = uint8_t(rng());
    // Strided B,G,R,X rows: the segment of a server whose lines are padded.
    const int64_t stride = 801 * 4 + 28;
    std::vector<uint8_t> bgrx(size_t(stride * 451), 0x77);
    for (int64_t y = 0; y < 451; ++y)
        for (int64_t x = 0; x < 801; ++x) {
            const uint8_t* s = rgba->at(x, y);
            uint8_t* d = bgrx.data() + y * stride + x * 4;
            d[0] = s[2];
            d[1] = s[1];
            d[2] = s[0];
            d[3] = s[3];
        }
    const PixelView src{bgrx.data(), 801, 451, stride, Channels::BGRX};
    auto expectSwapped = [](const Frame& want, const uint8_t* got, int64_t gotStride) {
        for (int64_t y = 0; y < want.height(); ++y)
            for (int64_t x = 0; x < want.width(); ++x) {
                const uint8_t* g = got + y * gotStride + x * 4;
                const uint8_t* w = want.at(x, y);
                ASSERT_EQ(g[0], w[2]) << x << "," << y;
                ASSERT_EQ(g[1], w[1]) << x << "," << y;
                ASSERT_EQ(g[2], w[0]) << x << "," << y;
                ASSERT_EQ(g[3], w[3]) << x << "," << y;
            }
    };
    for (auto [w, h] : {std::pair<int64_t, int64_t>{640, 360}, {1203, 677}, {3, 2}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        FramePtr want = scaleTo(rgba, w, h);
        // Bands of 1, 7, 16, ... rows, into rows with room to spare.
        const int64_t outStride = w * 4 + 12;
        std::vector<uint8_t> out(size_t(outStride * h));
        RowScaler scaler(src, w, h);
        int64_t y = 0;
        for (int64_t band = 1; y < h; band = band * 3 + 4) {
            const int64_t n = std::min(band, h - y);
            scaler.rows(y, n, out.data() + y * outStride, outStride);
            y += n;
        }
        expectSwapped(*want, out.data(), outStride);
        auto whole = makeFrameForWriting(w, h);
        scaleInto(src, *whole);
        expectSwapped(*want, whole->pix.data(), whole->stride);
    }
}

}  // namespace
