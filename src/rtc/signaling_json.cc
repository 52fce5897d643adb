// JSON forms of session descriptions and ICE candidates. Written with
// ordered_json, which keeps keys in insertion (declared) order.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "rtc/peer_connection.h"

namespace qr::rtc {
namespace {

using nlohmann::json;

bool equalsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// The member of `obj` whose key equals `key` without regard to case. When
// several do, the exact spelling wins, else the last one (as a decoder that
// assigns members in document order would leave it).
const json* member(const json& obj, std::string_view key) {
    const json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
        if (it.key() == key) return &it.value();
        if (equalsNoCase(it.key(), key)) found = &it.value();
    }
    return found;
}

// The agent's JSON writer escapes the HTML-significant characters and the
// two Unicode line separators; nlohmann's dump does not, so patch its output.
// Those bytes can only occur inside strings, so a plain substitution is safe.
template <class Json>
std::string dumpEscaped(const Json& j) {
    std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::string out;
    out.reserve(raw.size() + 16);
    for (size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
            out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::optional<json> parseObject(std::string_view text) {
    json j = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (!j.is_object()) return std::nullopt;
    return j;
}

// An optional string member: absent or null gives nullopt in *out; a value
// of another type fails.
bool optionalString(const json& obj, std::string_view key, std::optional<std::string>* out) {
    const json* v = member(obj, key);
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    *out = v->get<std::string>();
    return true;
}

}  // namespace

std::string_view stateName(PeerState s) {
    switch (s) {
        case PeerState::New:
            return "new";
        case PeerState::Connecting:
            return "connecting";
        case PeerState::Connected:
            return "connected";
        case PeerState::Disconnected:
            return "disconnected";
        case PeerState::Failed:
            return "failed";
        case PeerState::Closed:
            return "closed";
    }
    return "unknown";
}

std::string_view sdpTypeName(SdpType t) {
    switch (t) {
        case SdpType::Offer:
            return "offer";
        case SdpType::Pranswer:
            return "pranswer";
        case SdpType::Answer:
            return "answer";
        case SdpType::Rollback:
            return "rollback";
    }
    return "unknown";
}

std::string encodeDescription(const SessionDescription& d) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["type"] = std::string(sdpTypeName(d.type));
    j["sdp"] = d.sdp;
    return dumpEscaped(j);
}

std::optional<SessionDescription> decodeDescription(std::string_view text) {
    auto j = parseObject(text);
    if (!j) return std::nullopt;
    std::optional<std::string> type, sdp;
    if (!optionalString(*j, "type", &type) || !optionalString(*j, "sdp", &sdp)) return std::nullopt;
    if (!type) return std::nullopt;
    for (SdpType t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
        if (equalsNoCase(*type, sdpTypeName(t))) return SessionDescription{t, sdp.value_or("")};
    }
    return std::nullopt;
}

std::string encodeCandidate(const IceCandidate& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["candidate"] = c.candidate;
    j["sdpMid"] = c.sdpMid.value_or("0");
    j["sdpMLineIndex"] = c.sdpMLineIndex.value_or(0);
    j["usernameFragment"] = nullptr;
    return dumpEscaped(j);
}

std::optional<IceCandidate> decodeCandidate(std::string_view text) {
    auto j = parseObject(text);
    if (!j) return std::nullopt;
    IceCandidate c;
    std::optional<std::string> cand;
    if (!optionalString(*j, "candidate", &cand)) return std::nullopt;
    c.candidate = cand.value_or("");
    if (!optionalString(*j, "sdpMid", &c.sdpMid)) return std::nullopt;
    if (!optionalString(*j, "usernameFragment", &c.usernameFragment)) return std::nullopt;
    if (const json* v = member(*j, "sdpMLineIndex"); v && !v->is_null()) {
        if (!v->is_number()) return std::nullopt;
        // A 16-bit unsigned index: negative, fractional or larger values do
        // not decode.
        if (v->is_number_unsigned()) {
            if (v->get<uint64_t>() > 65535) return std::nullopt;
            c.sdpMLineIndex = static_cast<uint16_t>(v->get<uint64_t>());
        } else if (v->is_number_integer()) {
            return std::nullopt;
        } else {
            double d = v->get<double>();
            if (!(d >= 0 && d <= 65535) || d != static_cast<double>(static_cast<uint16_t>(d)))
                return std::nullopt;
            c.sdpMLineIndex = static_cast<uint16_t>(d);
        }
    }
    return c;
}

}  // namespace qr::rtc
