// JSON forms of session descriptions and ICE candidates: written with the
// agent's own string writer, so they escape as every other JSON text of the
// agent does; read with nlohmann's parser.
#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "json/escape.h"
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
    std::string out = "{\"type\":";
    qr::json::writeString(out, sdpTypeName(d.type));
    out += ",\"sdp\":";
    qr::json::writeString(out, d.sdp);
    out += '}';
    return out;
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
    std::string out = "{\"candidate\":";
    qr::json::writeString(out, c.candidate);
    out += ",\"sdpMid\":";
    qr::json::writeString(out, c.sdpMid.value_or("0"));
    out += ",\"sdpMLineIndex\":" + std::to_string(c.sdpMLineIndex.value_or(0));
    out += ",\"usernameFragment\":null}";
    return out;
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
