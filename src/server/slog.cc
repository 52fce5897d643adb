#include "server/slog.h"

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"

namespace qr::server::slog {

namespace {

bool plainToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == ':' || c == '-' || c == '_' || c == '/' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string format(std::string_view event, std::initializer_list<Field> fields) {
    std::string out = "server: event=";
    out += event;
    for (const auto& [key, value] : fields) {
        if (value.empty()) continue;
        out += ' ';
        out += key;
        out += '=';
        std::string safe = text::logSafe(value);
        out += plainToken(safe) ? safe : flags::quote(safe);
    }
    return out;
}

void event(std::string_view event, std::initializer_list<Field> fields) {
    log::line(format(event, fields));
}

}  // namespace qr::server::slog
