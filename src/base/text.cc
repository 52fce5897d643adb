#include "base/text.h"

#include <cstdint>

namespace qr::text {
namespace {

bool isSpaceRune(uint32_t r) {
    switch (r) {
        case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Decodes the valid UTF-8 rune starting at s[i]; returns its length or 0.
size_t runeAt(std::string_view s, size_t i, uint32_t* r) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        *r = c;
        return 1;
    }
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t v = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        v = (v << 6) | (d & 0x3F);
    }
    *r = v;
    return n;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
    // Leading.
    while (!s.empty()) {
        uint32_t r = 0;
        size_t n = runeAt(s, 0, &r);
        if (n == 0 || !isSpaceRune(r)) break;
        s.remove_prefix(n);
    }
    // Trailing: step back over continuation bytes to the rune's start.
    while (!s.empty()) {
        size_t start = s.size() - 1;
        while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        uint32_t r = 0;
        size_t n = runeAt(s, start, &r);
        if (n == 0 || start + n != s.size() || !isSpaceRune(r)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::string_view trimTrailingSlashes(std::string_view s) {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t p = s.find(sep, start);
        if (p == std::string_view::npos) {
            out.emplace_back(s.substr(start));
            return out;
        }
        out.emplace_back(s.substr(start, p - start));
        start = p + 1;
    }
}

}  // namespace qr::text
