// Small text helpers shared by several subsystems.
#pragma once

#include <cstdint>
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

// The longest prefix of s of at most max bytes that does not end inside a
// UTF-8 character (an invalid byte counts as a character of its own).
std::string_view prefixWholeRunes(std::string_view s, size_t max);

// Text from outside (a server, a proxy, a peer, a viewer) made fit for one
// log line: control characters are escaped (\n, \r, \t; other C0 controls
// and DEL as \xNN, C1 controls as \u00NN), bytes that are not UTF-8 as \xNN,
// and a result longer than kLogTextBytes is cut on a whole character (never
// inside an escape) with "…" appended.
inline constexpr size_t kLogTextBytes = 1024;
std::string logSafe(std::string_view s);

// The escaping of logSafe without the cut.
std::string escapeControls(std::string_view s);

// The "%q" of log formats: s in double quotes, with \" and \\, the escapes
// \a \b \f \n \r \t \v, other ASCII controls and DEL as \xNN, every other
// non-printable character (C1 controls, separators such as U+00A0, U+2028
// and U+2029, format characters, private use, unassigned code points) as
// \uNNNN or \UNNNNNNNN, and bytes that are not UTF-8 as \xNN. Printable
// characters (letters, marks, numbers, punctuation, symbols, the space)
// stay as they are.
std::string quote(std::string_view s);

// Whether quote() leaves the code point as it is.
bool isPrintable(uint32_t r);

}  // namespace qr::text
