#include "totp/base32.h"

#include <cstdint>

namespace qr::totp {
namespace {
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

int symbolValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '2' && c <= '7') return c - '2' + 26;
    return -1;
}
}  // namespace

std::string base32Encode(std::string_view bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 5) {
        uint64_t block = 0;
        size_t n = std::min<size_t>(5, bytes.size() - i);
        for (size_t k = 0; k < 5; ++k)
            block = (block << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
        static const size_t symbolsFor[] = {0, 2, 4, 5, 7, 8};
        for (size_t k = 0; k < 8; ++k)
            out += k < symbolsFor[n] ? alphabet[(block >> (35 - 5 * k)) & 31] : '=';
    }
    return out;
}

std::optional<std::string> base32Decode(std::string_view text) {
    std::string s;
    for (char c : text)
        if (c != '\r' && c != '\n') s += c;
    if (s.size() % 8 != 0) return std::nullopt;
    std::string out;
    for (size_t i = 0; i < s.size(); i += 8) {
        uint64_t block = 0;
        size_t data = 8;
        for (size_t k = 0; k < 8; ++k) {
            char c = s[i + k];
            if (c == '=') {
                if (i + 8 != s.size()) return std::nullopt;  // padding only in the last block
                for (size_t j = k; j < 8; ++j)
                    if (s[i + j] != '=') return std::nullopt;
                data = k;
                break;
            }
            int v = symbolValue(c);
            if (v < 0) return std::nullopt;
            block |= uint64_t(v) << (35 - 5 * k);
        }
        size_t bytes;
        switch (data) {
            case 8:
                bytes = 5;
                break;
            case 7:
                bytes = 4;
                break;
            case 5:
                bytes = 3;
                break;
            case 4:
                bytes = 2;
                break;
            case 2:
                bytes = 1;
                break;
            default:
                return std::nullopt;
        }
        for (size_t k = 0; k < bytes; ++k) out += static_cast<char>((block >> (32 - 8 * k)) & 0xFF);
    }
    return out;
}

}  // namespace qr::totp
