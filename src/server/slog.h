// Structured log lines of the signaling server: one line per event,
//   "server: event=<name> key=value key=value ..."
// through the process logger. Values that are not plain tokens are written
// double-quoted with escapes, and every value passes text::logSafe, so a
// viewer's text can neither break a line nor forge a key. Empty values are
// left out.
//
// Nothing secret goes in: passwords, TOTP secrets and codes, operator
// tokens and one-off access codes are never handed to these calls (the
// callers log connection numbers and hosting device IDs instead).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace qr::server::slog {

using Field = std::pair<std::string_view, std::string>;

// The text of one line, without the logger's prefix.
std::string format(std::string_view event, std::initializer_list<Field> fields);

// Writes one line.
void event(std::string_view event, std::initializer_list<Field> fields = {});

}  // namespace qr::server::slog
