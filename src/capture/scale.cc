// Our own scaler rather than a library's: the pixel rule (centre alignment
// for shrinking and enlarging, ×257 widening, truncation, no gain) is exact
// here, and the scalers at hand do not follow it (libyuv's bilinear path
// aligns corners when enlarging and loses 2 levels at white).
#include "capture/scale.h"

#include <algorithm>
#include <cmath>

#include "capture/scale_rows.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QR_SCALE_AVX2 1
#include <immintrin.h>
#else
#define QR_SCALE_AVX2 0
#endif

namespace qr::capture {
namespace detail {
namespace {

constexpr int kHBits = 14;  // horizontal weight pairs sum to 2^14
constexpr int kHShift = 7;  // filtered rows keep 2^(14-7) = 2^7 per level

double sourcePos(int64_t d, int64_t src, int64_t dst) {
    double scale = static_cast<double>(src) / static_cast<double>(dst);
    return (static_cast<double>(d) + 0.5) * scale - 0.5;
}

// v holds a channel times 2^7: floor(257 * v / 2^15) via 16-bit steps.
inline uint8_t finish(uint32_t v) {
    uint32_t b = v << 1;
    return static_cast<uint8_t>((b + (b >> 8)) >> 8);
}

}  // namespace

ColumnTaps columnTaps(int64_t src, int64_t dst) {
    ColumnTaps t;
    t.left.resize(size_t(dst));
    t.weight.resize(size_t(dst));
    constexpr uint32_t one = 1u << kHBits;
    for (int64_t d = 0; d < dst; ++d) {
        double s = sourcePos(d, src, dst);
        int64_t left = 0;
        uint32_t w1 = 0;
        if (src < 2 || s <= 0) {
            left = 0;
            w1 = 0;
        } else if (s >= double(src - 1)) {
            left = src - 2;  // held at the last column: all weight on the right tap
            w1 = one;
        } else {
            left = static_cast<int64_t>(std::floor(s));
            w1 = static_cast<uint32_t>(std::lround((s - double(left)) * one));
        }
        t.left[size_t(d)] = static_cast<int32_t>(left);
        t.weight[size_t(d)] = (one - w1) | (w1 << 16);
    }
    return t;
}

std::vector<RowTap> rowTaps(int64_t src, int64_t dst) {
    std::vector<RowTap> taps(static_cast<size_t>(dst));
    for (int64_t d = 0; d < dst; ++d) {
        double s = sourcePos(d, src, dst);
        RowTap& t = taps[size_t(d)];
        if (s <= 0) {
            t.y0 = t.y1 = 0;
        } else if (s >= double(src - 1)) {
            t.y0 = t.y1 = src - 1;
        } else {
            t.y0 = static_cast<int64_t>(std::floor(s));
            t.y1 = t.y0 + 1;
            auto w1 = static_cast<uint32_t>(std::lround((s - double(t.y0)) * 65536.0));
            if (w1 == 65536) t.y0 = t.y1;
            if (w1 == 0 || w1 == 65536) {
                t.y1 = t.y0;
                w1 = 0;
            }
            t.w1 = w1;
            t.w0 = 65536 - w1;
        }
    }
    return taps;
}

namespace {

void hRange(const uint8_t* src, int64_t srcWidth, const ColumnTaps& taps, size_t from,
            int16_t* out) {
    const size_t n = taps.left.size();
    for (size_t x = from; x < n; ++x) {
        int64_t l = taps.left[x];
        int64_t r = std::min(l + 1, srcWidth - 1);
        uint32_t w0 = taps.weight[x] & 0xffff, w1 = taps.weight[x] >> 16;
        for (int c = 0; c < 4; ++c) {
            uint32_t v = src[l * 4 + c] * w0 + src[r * 4 + c] * w1;
            out[x * 4 + size_t(c)] = static_cast<int16_t>(v >> kHShift);
        }
    }
}

}  // namespace

void hRowScalar(const uint8_t* src, int64_t srcWidth, const ColumnTaps& taps, int16_t* out) {
    hRange(src, srcWidth, taps, 0, out);
}

void hRowVector(const uint8_t* src, int64_t srcWidth, const ColumnTaps& taps, int16_t* out) {
#if defined(__SSE2__)
    if (srcWidth < 2) return hRowScalar(src, srcWidth, taps, out);
    const size_t n = taps.left.size();
    const int32_t* left = taps.left.data();
    const uint32_t* weight = taps.weight.data();
    const __m128i zero = _mm_setzero_si128();
    size_t x = 0;
    for (; x + 2 <= n; x += 2) {
        // Two destination pixels: each needs source pixels left and left + 1.
        __m128i pa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + size_t(left[x]) * 4));
        __m128i pb =
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + size_t(left[x + 1]) * 4));
        __m128i v = _mm_unpacklo_epi64(pa, pb);                     // La Ra Lb Rb
        __m128i t = _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));  // La Lb Ra Rb
        __m128i u = _mm_unpacklo_epi8(t, _mm_srli_si128(t, 8));     // bytes L,R paired per channel
        __m128i a16 = _mm_unpacklo_epi8(u, zero);
        __m128i b16 = _mm_unpackhi_epi8(u, zero);
        __m128i w = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(weight + x));
        __m128i wa = _mm_shuffle_epi32(w, _MM_SHUFFLE(0, 0, 0, 0));
        __m128i wb = _mm_shuffle_epi32(w, _MM_SHUFFLE(1, 1, 1, 1));
        __m128i ra = _mm_srai_epi32(_mm_madd_epi16(a16, wa), kHShift);
        __m128i rb = _mm_srai_epi32(_mm_madd_epi16(b16, wb), kHShift);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x * 4), _mm_packs_epi32(ra, rb));
    }
    hRange(src, srcWidth, taps, x, out);
#else
    hRowScalar(src, srcWidth, taps, out);
#endif
}

void vRowScalar(const int16_t* a, const int16_t* b, const RowTap& tap, int64_t n, uint8_t* out) {
    for (int64_t i = 0; i < n; ++i) {
        uint32_t v = uint16_t(a[i]);
        if (tap.w1) v = ((v * tap.w0) >> 16) + ((uint32_t(uint16_t(b[i])) * tap.w1) >> 16);
        out[i] = finish(v);
    }
}

void vRowVector(const int16_t* a, const int16_t* b, const RowTap& tap, int64_t n, uint8_t* out) {
#if defined(__SSE2__)
    int64_t i = 0;
    const __m128i w0 = _mm_set1_epi16(static_cast<int16_t>(tap.w0 & 0xffff));
    const __m128i w1 = _mm_set1_epi16(static_cast<int16_t>(tap.w1));
    auto blend = [&](int64_t at) {
        __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + at));
        if (!tap.w1) return va;
        __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + at));
        return _mm_add_epi16(_mm_mulhi_epu16(va, w0), _mm_mulhi_epu16(vb, w1));
    };
    auto done = [](__m128i v) {
        __m128i s = _mm_slli_epi16(v, 1);
        return _mm_srli_epi16(_mm_add_epi16(s, _mm_srli_epi16(s, 8)), 8);
    };
    for (; i + 16 <= n; i += 16) {
        __m128i lo = done(blend(i));
        __m128i hi = done(blend(i + 8));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
    }
    if (i < n) vRowScalar(a + i, b + i, tap, n - i, out + i);
#else
    vRowScalar(a, b, tap, n, out);
#endif
}

#if QR_SCALE_AVX2
__attribute__((target("avx2"))) void hRowAvx2(const uint8_t* src, int64_t srcWidth,
                                              const ColumnTaps& taps, int16_t* out) {
    auto tapAt = [src, left = taps.left.data()](size_t i) {
        return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + size_t(left[i]) * 4));
    };
    if (srcWidth < 2) return hRowScalar(src, srcWidth, taps, out);
    const size_t n = taps.left.size();
    const uint32_t* weight = taps.weight.data();
    const __m256i zero = _mm256_setzero_si256();
    // Per 128-bit lane [L1 R1 L2 R2] -> channel pairs (L.c, R.c) of each pixel.
    const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0,
                                           4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m256i firstOfLane = _mm256_setr_epi32(0, 0, 0, 0, 2, 2, 2, 2);
    const __m256i secondOfLane = _mm256_setr_epi32(1, 1, 1, 1, 3, 3, 3, 3);
    size_t x = 0;
    for (; x + 4 <= n; x += 4) {
        __m128i ab = _mm_unpacklo_epi64(tapAt(x), tapAt(x + 1));
        __m128i cd = _mm_unpacklo_epi64(tapAt(x + 2), tapAt(x + 3));
        __m256i v = _mm256_inserti128_si256(_mm256_castsi128_si256(ab), cd, 1);
        __m256i u = _mm256_shuffle_epi8(v, pairs);
        __m256i ac = _mm256_unpacklo_epi8(u, zero);  // pixels a | c
        __m256i bd = _mm256_unpackhi_epi8(u, zero);  // pixels b | d
        __m256i w =
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weight + x)));
        __m256i rac = _mm256_srai_epi32(
            _mm256_madd_epi16(ac, _mm256_permutevar8x32_epi32(w, firstOfLane)), kHShift);
        __m256i rbd = _mm256_srai_epi32(
            _mm256_madd_epi16(bd, _mm256_permutevar8x32_epi32(w, secondOfLane)), kHShift);
        // packs works per lane: [a b | c d], which is memory order.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x * 4), _mm256_packs_epi32(rac, rbd));
    }
    hRange(src, srcWidth, taps, x, out);
}

#define QR_AVX2 __attribute__((target("avx2")))
QR_AVX2 static inline __m256i blendAvx2(const int16_t* a, const int16_t* b, int64_t at, __m256i w0,
                                        __m256i w1, bool two) {
    __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + at));
    if (!two) return va;
    __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + at));
    return _mm256_add_epi16(_mm256_mulhi_epu16(va, w0), _mm256_mulhi_epu16(vb, w1));
}

QR_AVX2 static inline __m256i finishAvx2(__m256i v) {
    __m256i s = _mm256_slli_epi16(v, 1);
    return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_srli_epi16(s, 8)), 8);
}

QR_AVX2 void vRowAvx2(const int16_t* a, const int16_t* b, const RowTap& tap, int64_t n,
                      uint8_t* out) {
    int64_t i = 0;
    const __m256i w0 = _mm256_set1_epi16(static_cast<int16_t>(tap.w0 & 0xffff));
    const __m256i w1 = _mm256_set1_epi16(static_cast<int16_t>(tap.w1));
    const bool two = tap.w1 != 0;
    for (; i + 32 <= n; i += 32) {
        __m256i lo = finishAvx2(blendAvx2(a, b, i, w0, w1, two));
        __m256i hi = finishAvx2(blendAvx2(a, b, i + 16, w0, w1, two));
        // packus works per lane: put the quarters back in order.
        __m256i packed = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), packed);
    }
    if (i < n) vRowScalar(a + i, b + i, tap, n - i, out + i);
}

bool avx2Available() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#else
void hRowAvx2(const uint8_t* src, int64_t srcWidth, const ColumnTaps& taps, int16_t* out) {
    hRowVector(src, srcWidth, taps, out);
}
void vRowAvx2(const int16_t* a, const int16_t* b, const RowTap& tap, int64_t n, uint8_t* out) {
    vRowVector(a, b, tap, n, out);
}
bool avx2Available() { return false; }
#endif

}  // namespace detail

void scaleInto(const Frame& src, Frame& dst) { scaleInto(viewOf(src), dst); }

void scaleInto(const PixelView& src, Frame& dst) {
    if (dst.width() <= 0 || dst.height() <= 0) return;
    RowScaler(src, dst.width(), dst.height()).rows(0, dst.height(), dst.row(0), dst.stride);
}

RowScaler::RowScaler(const PixelView& src, int64_t w, int64_t h)
    : src_(src), w_(std::max<int64_t>(w, 0)), h_(std::max<int64_t>(h, 0)) {
    if (w_ == 0 || h_ == 0 || src_.empty()) return;
    cols_ = detail::columnTaps(src_.width, w_);
    rowTaps_ = detail::rowTaps(src_.height, h_);
    for (auto& b : buf_) b.resize(size_t(w_) * 4);
    const bool avx2 = detail::avx2Available();
    hRow_ = avx2 ? detail::hRowAvx2 : detail::hRowVector;
    vRow_ = avx2 ? detail::vRowAvx2 : detail::vRowVector;
}

// Each source row is filtered once while consecutive output rows share it.
const int16_t* RowScaler::fetch(int64_t sy, int64_t keep) {
    for (int i = 0; i < 2; ++i)
        if (tag_[i] == sy) return buf_[i].data();
    int slot = tag_[0] == keep ? 1 : 0;
    hRow_(src_.row(sy), src_.width, cols_, buf_[slot].data());
    tag_[slot] = sy;
    return buf_[slot].data();
}

void RowScaler::rows(int64_t y, int64_t n, uint8_t* out, int64_t outStride) {
    const int64_t bytes = w_ * 4;
    if (bytes == 0 || h_ == 0) return;
    for (int64_t i = 0; i < n; ++i, out += outStride) {
        if (src_.empty()) {
            // Nothing to compose over the all-zero frame.
            std::fill(out, out + bytes, uint8_t(0));
            continue;
        }
        const detail::RowTap& t = rowTaps_[size_t(y + i)];
        const int16_t* a = fetch(t.y0, t.w1 ? t.y1 : -1);
        const int16_t* b = t.w1 ? fetch(t.y1, t.y0) : a;
        vRow_(a, b, t, bytes, out);
    }
}

Size downscaleSize(int64_t w, int64_t h, int64_t maxWidth, Even even) {
    int64_t tw = w, th = h;
    if (maxWidth > 0 && maxWidth < w) {
        tw = maxWidth;
        th = h * maxWidth / w;
    }
    if (even == Even::Yes) {
        tw &= ~int64_t(1);
        th &= ~int64_t(1);
    }
    if (tw == w && th == h) return Size{w, h};
    return Size{std::max<int64_t>(tw, 2), std::max<int64_t>(th, 2)};
}

FramePtr downscale(const FramePtr& src, int64_t maxWidth, Even even) {
    Size s = downscaleSize(src->width(), src->height(), maxWidth, even);
    if (s.w == src->width() && s.h == src->height()) return src;
    auto out = makeFrameForWriting(s.w, s.h);
    scaleInto(*src, *out);
    return out;
}

FramePtr scaleTo(const FramePtr& src, int64_t w, int64_t h) {
    if (src->width() == w && src->height() == h) return src;
    auto out = makeFrameForWriting(w, h);
    scaleInto(*src, *out);
    return out;
}

}  // namespace qr::capture
