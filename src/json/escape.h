// String escaping for every JSON text the agent writes.
//
// Standard escaping (\" \\ \n \r \t, other control characters as \u00XX),
// plus "<", ">" and "&" as \u003c, \u003e and \u0026 and U+2028/U+2029 as
// \u2028/\u2029, so the text is safe inside HTML and JavaScript. Bytes that
// are not valid UTF-8 are written as \ufffd.
#pragma once

#include <string>
#include <string_view>

namespace qr::json {

void writeString(std::string& out, std::string_view s);
// The same without the quotes, for a string written in pieces.
void writeStringBody(std::string& out, std::string_view s);
std::string quoteString(std::string_view s);

}  // namespace qr::json
