// Reading back what the JPEG encoder wrote: the marker segments and the
// decoded pixels, through libjpeg's decoder.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qr::testing {

struct JpegInfo {
    bool startsWithSOI = false, endsWithEOI = false;
    std::vector<uint8_t> markers;  // every marker after SOI, in order (0xC0 = SOF0, 0xE0.. = APPn)
    int width = 0, height = 0, components = 0;
    int sampling[3][2] = {};  // h, v per component from SOF0
    std::vector<std::array<uint16_t, 64>>
        quantTables;    // in the order of the DQT segments, zigzag order
    std::string error;  // empty when the segments parsed
};

JpegInfo inspectJpeg(const uint8_t* data, size_t size);

struct Decoded {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // 3 bytes per pixel
    std::string error;
    const uint8_t* at(int x, int y) const {
        return rgb.data() + (size_t(y) * size_t(width) + size_t(x)) * 3;
    }
};

Decoded decodeJpeg(const uint8_t* data, size_t size);

// Annex K luminance and chrominance tables in zigzag order, scaled by the
// quality the IJG way with baseline clamping (1..255).
std::array<uint16_t, 64> expectedQuantTable(int quality, bool chroma);

}  // namespace qr::testing
