#include "base/text.h"

#include <algorithm>
#include <cstdint>

#include "base/printable_ranges.h"

namespace qr::text {
namespace {

bool isSpaceRune(uint32_t r) {
    switch (r) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return r >= 0x2000 && r <= 0x200A;
    }
}

// Decodes the valid UTF-8 rune starting at s[i]; returns its length, or 0
// where s[i] does not start one.
size_t runeAt(std::string_view s, size_t i, uint32_t* r) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        *r = c;
        return 1;
    }
    size_t n = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    uint32_t v = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        v = (v << 6) | (d & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    static constexpr uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < minimum[n] || (v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) return 0;
    *r = v;
    return n;
}

// True when every byte is printable ASCII, which no rule here changes:
// most log text is, and it then takes no per-character work.
bool plainAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Appends the escaped form of the character of n bytes at s[i] (n == 0: an
// invalid byte) to out.
void appendEscaped(std::string& out, std::string_view s, size_t i, size_t n, uint32_t r) {
    static constexpr char hex[] = "0123456789abcdef";
    auto byteEscape = [&](const char* lead, unsigned v) {
        out += lead;
        out += hex[(v >> 4) & 0xF];
        out += hex[v & 0xF];
    };
    if (n == 0) return byteEscape("\\x", static_cast<unsigned char>(s[i]));
    if (r == '\n') {
        out += "\\n";
    } else if (r == '\r') {
        out += "\\r";
    } else if (r == '\t') {
        out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
        byteEscape("\\x", r);
    } else if (r >= 0x80 && r <= 0x9F) {
        byteEscape("\\u00", r);
    } else {
        out.append(s.substr(i, n));
    }
}

// The character at s[i]: its length (at least 1, an invalid byte being one)
// and its code point (0 for an invalid byte, with *valid false).
size_t charAt(std::string_view s, size_t i, uint32_t* r, bool* valid) {
    size_t n = runeAt(s, i, r);
    *valid = n != 0;
    return n == 0 ? 1 : n;
}

}  // namespace

std::string_view prefixWholeRunes(std::string_view s, size_t max) {
    size_t end = 0;
    while (end < s.size()) {
        uint32_t r = 0;
        bool valid = false;
        size_t n = charAt(s, end, &r, &valid);
        if (end + n > max) break;
        end += n;
    }
    return s.substr(0, end);
}

std::string logSafe(std::string_view s) {
    if (s.size() <= kLogTextBytes && plainAscii(s)) return std::string(s);
    std::string out;
    std::string piece;
    for (size_t i = 0; i < s.size();) {
        uint32_t r = 0;
        bool valid = false;
        size_t n = charAt(s, i, &r, &valid);
        piece.clear();
        appendEscaped(piece, s, i, valid ? n : 0, r);
        if (out.size() + piece.size() > kLogTextBytes) return out + "\xE2\x80\xA6";
        out += piece;
        i += n;
    }
    return out;
}

std::string escapeControls(std::string_view s) {
    if (plainAscii(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        uint32_t r = 0;
        bool valid = false;
        size_t n = charAt(s, i, &r, &valid);
        appendEscaped(out, s, i, valid ? n : 0, r);
        i += n;
    }
    return out;
}

bool isPrintable(uint32_t r) {
    if (r < 0x80) return r >= 0x20 && r != 0x7F;
    const auto* end = std::end(detail::kPrintable);
    const auto* it =
        std::upper_bound(std::begin(detail::kPrintable), end, r,
                         [](uint32_t v, const detail::RuneRange& g) { return v < g.lo; });
    return it != std::begin(detail::kPrintable) && r <= (it - 1)->hi;
}

std::string quote(std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    auto escape = [](std::string& out, const char* lead, uint32_t v, int digits) {
        out += lead;
        for (int k = digits - 1; k >= 0; --k) out += hex[(v >> (4 * k)) & 0xF];
    };
    std::string out = "\"";
    out.reserve(s.size() + 2);
    for (size_t i = 0; i < s.size();) {
        uint32_t r = 0;
        size_t n = runeAt(s, i, &r);
        if (n == 0) {
            escape(out, "\\x", static_cast<unsigned char>(s[i]), 2);
            ++i;
            continue;
        }
        switch (r) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\a':
                out += "\\a";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\v':
                out += "\\v";
                break;
            default:
                if (isPrintable(r)) {
                    out.append(s.substr(i, n));
                } else if (r < 0x80) {
                    escape(out, "\\x", r, 2);
                } else if (r < 0x10000) {
                    escape(out, "\\u", r, 4);
                } else {
                    escape(out, "\\U", r, 8);
                }
        }
        i += n;
    }
    out += '"';
    return out;
}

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
        while (start > 0 && s.size() - start < 4 &&
               (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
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
