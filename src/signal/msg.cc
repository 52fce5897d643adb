#include "signal/msg.h"

#include "base/text.h"

namespace qr::signal {

std::string encodeMsg(const Msg& m) {
    std::string out = json::encode(m);
    out += '\n';
    return out;
}

// A signaling message is read the way a stream decoder reads it: the first
// JSON value counts, and what follows it is not looked at.
Result<Msg> decodeMsg(std::string_view text) {
    return json::decode<Msg>(text, json::Rest::Ignored);
}

namespace {

bool isSchemeChar(char c, bool first) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

// What a URL parser refuses: control characters and an authority whose
// IPv6 bracket is not closed or whose percent escapes are malformed.
bool parses(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    if (!s.empty() && s[0] == ':') return false;  // missing scheme
    // Escapes are checked in the host and path, not in the query or fragment.
    std::string_view hostPath = s.substr(0, s.find_first_of("?#"));
    for (size_t i = 0; i < hostPath.size(); ++i) {
        if (hostPath[i] != '%') continue;
        auto hex = [](char c) {
            return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
        };
        if (i + 2 >= hostPath.size() || !hex(hostPath[i + 1]) || !hex(hostPath[i + 2]))
            return false;
    }
    return true;
}

}  // namespace

std::string toWS(const std::string& base) {
    if (!parses(base)) return base;
    size_t colon = 0;
    while (colon < base.size() && isSchemeChar(base[colon], colon == 0)) ++colon;
    std::string scheme, rest;
    if (colon > 0 && colon < base.size() && base[colon] == ':') {
        scheme = base.substr(0, colon);
        for (char& c : scheme) c = static_cast<char>(c | 0x20);
        rest = base.substr(colon + 1);
    } else {
        rest = base;
    }
    std::string_view authority = rest;
    if (authority.starts_with("//")) {
        authority.remove_prefix(2);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (authority.find('[') != std::string_view::npos &&
            authority.find(']') == std::string_view::npos)
            return base;
    } else if (!rest.empty() && rest[0] != '/') {
        rest = "//" + rest;
    }
    std::string out = (scheme == "https" || scheme == "wss") ? "wss:" : "ws:";
    out += rest;
    return std::string(text::trimTrailingSlashes(out));
}

}  // namespace qr::signal
