// Small text helpers shared by several subsystems.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qr::text {

// Removes Unicode white space (Unicode's White_Space property: ASCII blanks,
// U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F,
// U+3000) from both ends.
std::string_view trimSpace(std::string_view s);

// Removes every trailing "/".
std::string_view trimTrailingSlashes(std::string_view s);

// Splits at every occurrence of sep (an empty input gives one empty piece).
std::vector<std::string> split(std::string_view s, char sep);

}  // namespace qr::text
