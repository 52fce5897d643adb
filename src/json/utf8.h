// UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qr::json::utf8 {

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
size_t runeLen(std::string_view s, size_t i, uint32_t* rune);

// Appends the UTF-8 form of a code point (no surrogates expected).
void append(std::string& out, uint32_t rune);

}  // namespace qr::json::utf8
