#include "shell/runes.h"

#include <cstddef>

namespace qr::shell {

namespace {

// The length a leading byte announces; 11110xxx and the invalid 11111xxx
// both count as four, so a stray 0xF8..0xFF is carried like a 4-byte lead.
size_t leadLength(unsigned char b) {
    if ((b & 0x80) == 0x00) return 1;
    if ((b & 0xE0) == 0xC0) return 2;
    if ((b & 0xF0) == 0xE0) return 3;
    return 4;
}

}  // namespace

RuneSplit splitWholeRunes(std::string_view chunk) {
    for (size_t k = 1; k <= 4 && k <= chunk.size(); ++k) {
        auto b = static_cast<unsigned char>(chunk[chunk.size() - k]);
        if ((b & 0xC0) == 0x80) continue;
        if (leadLength(b) <= k) return {chunk, {}};
        return {chunk.substr(0, chunk.size() - k), chunk.substr(chunk.size() - k)};
    }
    return {chunk, {}};
}

}  // namespace qr::shell
