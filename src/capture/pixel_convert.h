// Conversion of X11 ZPixmap images into RGBA frames.
//
// The layout is described by the image's own fields (bits per pixel, byte
// order, colour masks) rather than assumed: Xvfb and most servers give
// B,G,R,pad in memory with the pad byte 0, but a 16-bit screen or a
// big-endian server differ. Alpha is always written as 255.
#pragma once

#include <cstdint>

namespace qr::capture {

struct PixelLayout {
    int bitsPerPixel = 32;     // 16, 24 or 32
    int64_t bytesPerLine = 0;  // source row stride
    bool msbFirst = false;     // the image's byte order
    uint32_t redMask = 0xff0000, greenMask = 0xff00, blueMask = 0xff;
};

// True when convertToRGBA can handle the layout.
bool supportedLayout(const PixelLayout& layout);

// True for the usual screen: 32-bit little-endian words 0x00RRGGBB on a
// little-endian host, that is the bytes B, G, R, X in memory.
bool isBGRX(const PixelLayout& layout);

// Converts w x h pixels from src into packed RGBA rows at dst (stride
// dstStride). The layout must be supported.
void convertToRGBA(const PixelLayout& layout, const uint8_t* src, int64_t w, int64_t h,
                   uint8_t* dst, int64_t dstStride);

}  // namespace qr::capture
