// Cutting a byte stream into chunks that never split a UTF-8 character.
#pragma once

#include <string_view>

namespace qr::shell {

struct RuneSplit {
    std::string_view text;  // whole characters (or bytes that are not UTF-8 at all)
    std::string_view rest;  // an incomplete character at the end, at most 3 bytes
};

// Looks only at the last four bytes of `chunk`: if they end inside a
// multi-byte character, that character's bytes are the rest. Invalid bytes
// elsewhere pass through unchanged. The views point into `chunk`.
RuneSplit splitWholeRunes(std::string_view chunk);

}  // namespace qr::shell
