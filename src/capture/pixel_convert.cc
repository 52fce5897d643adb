#include "capture/pixel_convert.h"

#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QR_CONVERT_AVX2 1
#include <immintrin.h>
#else
#define QR_CONVERT_AVX2 0
#endif

namespace qr::capture {
namespace {

struct Channel {
    int shift = 0;     // position of the lowest mask bit
    uint32_t max = 0;  // the mask shifted down
};

Channel channelOf(uint32_t mask) {
    Channel c;
    if (mask == 0) return c;
    c.shift = std::countr_zero(mask);
    c.max = mask >> c.shift;
    return c;
}

bool contiguous(uint32_t mask) {
    if (mask == 0) return false;
    uint32_t m = mask >> std::countr_zero(mask);
    return (m & (m + 1)) == 0;
}

uint32_t readPixel(const uint8_t* p, int bytes, bool msbFirst) {
    uint32_t v = 0;
    if (msbFirst) {
        for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    } else {
        for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    }
    return v;
}

uint8_t expand(uint32_t v, const Channel& c) {
    uint32_t x = (v >> c.shift) & c.max;
    if (c.max == 255) return static_cast<uint8_t>(x);
    return static_cast<uint8_t>((x * 255 + c.max / 2) / c.max);
}

// The usual case: 32-bit little-endian words 0x00RRGGBB.
#if QR_CONVERT_AVX2
__attribute__((target("avx2"))) void convertBGRXAvx2(const uint8_t* src, int64_t w, uint8_t* dst,
                                                     int64_t& done) {
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2,
                                           1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    int64_t x = 0;
    for (; x + 8 <= w; x += 8) {
        __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + x * 4));
        __m256i out = _mm256_or_si256(_mm256_shuffle_epi8(p, order), alpha);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + x * 4), out);
    }
    done = x;
}

bool haveAvx2() {
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

void convertBGRX(const uint8_t* src, int64_t w, uint8_t* dst) {
    int64_t x = 0;
#if QR_CONVERT_AVX2
    if (haveAvx2()) convertBGRXAvx2(src, w, dst, x);
#endif
#if defined(__SSE2__)
    const __m128i lowByte = _mm_set1_epi32(0xff);
    const __m128i green = _mm_set1_epi32(0xff00);
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    for (; x + 4 <= w; x += 4) {
        __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
        __m128i r = _mm_and_si128(_mm_srli_epi32(p, 16), lowByte);
        __m128i b = _mm_slli_epi32(_mm_and_si128(p, lowByte), 16);
        __m128i g = _mm_and_si128(p, green);
        __m128i out = _mm_or_si128(_mm_or_si128(r, g), _mm_or_si128(b, alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + x * 4), out);
    }
#endif
    for (; x < w; ++x) {
        dst[x * 4 + 0] = src[x * 4 + 2];
        dst[x * 4 + 1] = src[x * 4 + 1];
        dst[x * 4 + 2] = src[x * 4 + 0];
        dst[x * 4 + 3] = 255;
    }
}

}  // namespace

bool supportedLayout(const PixelLayout& l) {
    if (l.bitsPerPixel != 16 && l.bitsPerPixel != 24 && l.bitsPerPixel != 32) return false;
    if (!contiguous(l.redMask) || !contiguous(l.greenMask) || !contiguous(l.blueMask)) return false;
    uint64_t limit = l.bitsPerPixel == 32 ? 0xffffffffull : (1ull << l.bitsPerPixel) - 1;
    return (static_cast<uint64_t>(l.redMask | l.greenMask | l.blueMask) & ~limit) == 0;
}

bool isBGRX(const PixelLayout& l) {
    return std::endian::native == std::endian::little && l.bitsPerPixel == 32 && !l.msbFirst &&
           l.redMask == 0xff0000 && l.greenMask == 0xff00 && l.blueMask == 0xff;
}

void convertToRGBA(const PixelLayout& l, const uint8_t* src, int64_t w, int64_t h, uint8_t* dst,
                   int64_t dstStride) {
    const bool bgrx = isBGRX(l);
    const Channel r = channelOf(l.redMask), g = channelOf(l.greenMask), b = channelOf(l.blueMask);
    const int bytes = l.bitsPerPixel / 8;
    for (int64_t y = 0; y < h; ++y) {
        const uint8_t* s = src + y * l.bytesPerLine;
        uint8_t* d = dst + y * dstStride;
        if (bgrx) {
            convertBGRX(s, w, d);
            continue;
        }
        for (int64_t x = 0; x < w; ++x) {
            uint32_t v = readPixel(s + x * bytes, bytes, l.msbFirst);
            d[x * 4 + 0] = expand(v, r);
            d[x * 4 + 1] = expand(v, g);
            d[x * 4 + 2] = expand(v, b);
            d[x * 4 + 3] = 255;
        }
    }
}

}  // namespace qr::capture
