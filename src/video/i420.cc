#include "video/i420.h"

#include <libyuv/convert.h>

#include <algorithm>
#include <vector>

#include "capture/scale.h"

namespace qr::video {
namespace {

// BT.601 in 8-bit fixed point (the coefficients scaled by 256).
uint8_t luma(int r, int g, int b) {
    return static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
uint8_t cb(int r, int g, int b) {
    return static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
}
uint8_t cr(int r, int g, int b) {
    return static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

}  // namespace

void toI420(const capture::Frame& frame, PixelOrder order, I420& out) {
    const int64_t w = frame.width(), h = frame.height();
    out.width = w;
    out.height = h;
    out.y.resize(static_cast<size_t>(w * h));
    out.u.resize(static_cast<size_t>(out.chromaWidth() * out.chromaHeight()));
    out.v.resize(out.u.size());
    const int ri = order == PixelOrder::RGBA ? 0 : 2, bi = 2 - ri;
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* px = frame.row(y);
        uint8_t* yRow = out.y.data() + y * w;
        for (int64_t x = 0; x < w; ++x, px += 4) yRow[x] = luma(px[ri], px[1], px[bi]);
    }
    for (int64_t cy = 0; cy < out.chromaHeight(); ++cy) {
        for (int64_t cx = 0; cx < out.chromaWidth(); ++cx) {
            int r = 0, g = 0, b = 0, n = 0;
            for (int64_t y = cy * 2; y < h && y < cy * 2 + 2; ++y)
                for (int64_t x = cx * 2; x < w && x < cx * 2 + 2; ++x) {
                    const uint8_t* p = frame.at(x, y);
                    r += p[ri];
                    g += p[1];
                    b += p[bi];
                    ++n;
                }
            r = (r + n / 2) / n;
            g = (g + n / 2) / n;
            b = (b + n / 2) / n;
            const auto i = static_cast<size_t>(cy * out.chromaWidth() + cx);
            out.u[i] = cb(r, g, b);
            out.v[i] = cr(r, g, b);
        }
    }
}

void toI420Fast(const capture::Frame& frame, PixelOrder order, I420& out) {
    capture::PixelView view = capture::viewOf(frame);
    // Alpha plays no part: BGRA converts as BGRX.
    view.order = order == PixelOrder::RGBA ? capture::Channels::RGBA : capture::Channels::BGRX;
    toI420Fast(view, out);
}

namespace {

using Convert = int (*)(const uint8_t*, int, uint8_t*, int, uint8_t*, int, uint8_t*, int, int, int);

Convert converterFor(capture::Channels order) {
    // libyuv names formats by the order of a little-endian word: its
    // "ABGR" is the bytes R, G, B, A.
    return order == capture::Channels::RGBA ? libyuv::ABGRToI420 : libyuv::ARGBToI420;
}

void shape(int64_t w, int64_t h, I420& out) {
    out.width = w;
    out.height = h;
    out.y.resize(static_cast<size_t>(w * h));
    out.u.resize(static_cast<size_t>(out.chromaWidth() * out.chromaHeight()));
    out.v.resize(out.u.size());
}

// Rows scaled per band; even, so each band starts a chroma row.
constexpr int64_t kBand = 16;

}  // namespace

void toI420Fast(const capture::PixelView& frame, I420& out) {
    const int64_t w = frame.width, h = frame.height;
    shape(w, h, out);
    if (w <= 0 || h <= 0) return;
    const auto cw = static_cast<int>(out.chromaWidth());
    converterFor(frame.order)(frame.row(0), static_cast<int>(frame.stride), out.y.data(),
                              static_cast<int>(w), out.u.data(), cw, out.v.data(), cw,
                              static_cast<int>(w), static_cast<int>(h));
}

void toI420Fast(const capture::PixelView& frame, int64_t w, int64_t h, I420& out) {
    if (w == frame.width && h == frame.height) return toI420Fast(frame, out);
    shape(w, h, out);
    if (w <= 0 || h <= 0) return;
    capture::RowScaler scaler(frame, w, h);
    const Convert convert = converterFor(frame.order);
    const int64_t cw = out.chromaWidth(), stride = w * 4;
    std::vector<uint8_t> band(static_cast<size_t>(stride * kBand));
    for (int64_t y = 0; y < h; y += kBand) {
        const int64_t n = std::min(kBand, h - y);
        scaler.rows(y, n, band.data(), stride);
        convert(band.data(), static_cast<int>(stride), out.y.data() + y * w, static_cast<int>(w),
                out.u.data() + y / 2 * cw, static_cast<int>(cw), out.v.data() + y / 2 * cw,
                static_cast<int>(cw), static_cast<int>(w), static_cast<int>(n));
    }
}

}  // namespace qr::video
