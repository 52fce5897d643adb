#include "jpeg_inspect.h"

// clang-format off
// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

namespace qr::testing {

JpegInfo inspectJpeg(const uint8_t* d, size_t n) {
    JpegInfo info;
    info.startsWithSOI = n >= 2 && d[0] == 0xFF && d[1] == 0xD8;
    info.endsWithEOI = n >= 2 && d[n - 2] == 0xFF && d[n - 1] == 0xD9;
    size_t i = 2;
    while (i + 4 <= n) {
        if (d[i] != 0xFF) {
            info.error = "no marker at " + std::to_string(i);
            return info;
        }
        uint8_t m = d[i + 1];
        info.markers.push_back(m);
        if (m == 0xD9) break;
        size_t len = size_t(d[i + 2]) << 8 | d[i + 3];
        if (i + 2 + len > n) {
            info.error = "segment past the end";
            return info;
        }
        const uint8_t* s = d + i + 4;
        if (m == 0xC0 && len >= 8) {
            info.height = s[1] << 8 | s[2];
            info.width = s[3] << 8 | s[4];
            info.components = s[5];
            for (int c = 0; c < info.components && c < 3; ++c) {
                info.sampling[c][0] = s[6 + c * 3 + 1] >> 4;
                info.sampling[c][1] = s[6 + c * 3 + 1] & 15;
            }
        }
        if (m == 0xDB) {
            size_t p = 0;
            while (p < len - 2) {
                int precision = s[p] >> 4;
                std::array<uint16_t, 64> t{};
                for (int k = 0; k < 64; ++k)
                    t[size_t(k)] =
                        precision
                            ? uint16_t(s[p + 1 + size_t(k) * 2] << 8 | s[p + 2 + size_t(k) * 2])
                            : s[p + 1 + size_t(k)];
                info.quantTables.push_back(t);
                p += 1 + (precision ? 128 : 64);
            }
        }
        if (m == 0xDA) {
            // Entropy-coded data follows: skip to EOI.
            info.markers.push_back(info.endsWithEOI ? 0xD9 : 0);
            break;
        }
        i += 2 + len;
    }
    return info;
}

namespace {

struct DecodeError {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};

void decodeErrorExit(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<DecodeError*>(cinfo->err)->jump, 1);
}
void decodeQuiet(j_common_ptr) {}

bool decodeInto(const uint8_t* data, size_t size, Decoded& out) {
    jpeg_decompress_struct cinfo{};
    DecodeError err{};
    cinfo.err = jpeg_std_error(&err.pub);
    err.pub.error_exit = decodeErrorExit;
    err.pub.output_message = decodeQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out.width = int(cinfo.output_width);
    out.height = int(cinfo.output_height);
    out.rgb.resize(size_t(out.width) * size_t(out.height) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW row = out.rgb.data() + size_t(cinfo.output_scanline) * size_t(out.width) * 3;
        jpeg_read_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

}  // namespace

Decoded decodeJpeg(const uint8_t* data, size_t size) {
    Decoded out;
    if (!decodeInto(data, size, out)) {
        out = Decoded{};
        out.error = "undecodable";
    }
    return out;
}

std::array<uint16_t, 64> expectedQuantTable(int quality, bool chroma) {
    // JPEG standard, Annex K.1 and K.2, natural (row-major) order.
    static const uint16_t lum[64] = {16,  11,  10,  16,  24, 40, 51,  61,  12,  12,  14,  19,  26,
                                     58,  60,  55,  14,  13, 16, 24,  40,  57,  69,  56,  14,  17,
                                     22,  29,  51,  87,  80, 62, 18,  22,  37,  56,  68,  109, 103,
                                     77,  24,  35,  55,  64, 81, 104, 113, 92,  49,  64,  78,  87,
                                     103, 121, 120, 101, 72, 92, 95,  98,  112, 100, 103, 99};
    static const uint16_t chr[64] = {
        17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
        99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
        99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    static const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                                   12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                                   35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                                   58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    int scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    std::array<uint16_t, 64> t{};
    for (int k = 0; k < 64; ++k) {
        long v = (long(chroma ? chr[zigzag[k]] : lum[zigzag[k]]) * scale + 50) / 100;
        t[size_t(k)] = uint16_t(v < 1 ? 1 : v > 255 ? 255 : v);
    }
    return t;
}

}  // namespace qr::testing
