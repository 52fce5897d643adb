// Inner pieces of the scaler, apart so the tests can check the vector forms
// against the plain ones.
//
// Fixed point: horizontal weights are pairs summing to 2^14 and the
// horizontally filtered rows hold each channel times 2^7 (at most 32,640);
// vertical weights are pairs summing to 2^16. The final step turns a value v
// (times 2^7) into floor(257 * v / 2^15), the ×257 widening and the shift
// right by 8 of the pixel rule.
#pragma once

#include <cstdint>
#include <vector>

namespace qr::capture::detail {

struct ColumnTaps {
    std::vector<int32_t> left;     // source column of the left tap
    std::vector<uint32_t> weight;  // w0 | w1 << 16, w0 + w1 = 2^14
};

struct RowTap {
    int64_t y0 = 0, y1 = 0;
    uint32_t w0 = 65536, w1 = 0;  // w1 == 0: row y0 alone
};

// Taps for `dst` positions over `src` (both >= 1). With src >= 2 the left
// tap is at most src - 2, so left and left + 1 are both valid.
ColumnTaps columnTaps(int64_t src, int64_t dst);
std::vector<RowTap> rowTaps(int64_t src, int64_t dst);

// One source row (RGBA) into a filtered row of dst pixels (4 values each).
void hRowScalar(const uint8_t* src, int64_t srcWidth, const ColumnTaps& taps, int16_t* out);
void hRowVector(const uint8_t* src, int64_t srcWidth, const ColumnTaps& taps, int16_t* out);

// The same with AVX2, where the processor has it (else the SSE2 forms).
bool avx2Available();
void hRowAvx2(const uint8_t* src, int64_t srcWidth, const ColumnTaps& taps, int16_t* out);
void vRowAvx2(const int16_t* a, const int16_t* b, const RowTap& tap, int64_t n, uint8_t* out);

// Two filtered rows blended into n output bytes (n = 4 * dst width).
void vRowScalar(const int16_t* a, const int16_t* b, const RowTap& tap, int64_t n, uint8_t* out);
void vRowVector(const int16_t* a, const int16_t* b, const RowTap& tap, int64_t n, uint8_t* out);

}  // namespace qr::capture::detail
