// Known pixel colours that the desktop helper draws and the tests expect.
#pragma once

#include <cstdint>

namespace qr::testsupport {

struct Rgb {
    uint8_t r, g, b;
};

// A noise-like colour for root position (x, y): every channel takes all
// values and neighbours differ, so a swapped channel, a shifted row or an
// off-by-one origin shows.
inline Rgb patternPixel(int64_t x, int64_t y, uint32_t seed) {
    uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ seed * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return Rgb{uint8_t(h), uint8_t(h >> 8), uint8_t(h >> 16)};
}

}  // namespace qr::testsupport
