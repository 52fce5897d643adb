// JSON forms of session descriptions and ICE candidates, written and read
// with the agent's own JSON layer, as every other message of the agent: the
// same escaping, the same key matching (exact first, then without regard to
// case) and a reader that builds no tree, so a hostile payload costs little
// more than its own size.
#include <optional>
#include <string>
#include <tuple>

#include "json/escape.h"
#include "json/record.h"
#include "rtc/peer_connection.h"

namespace qr::rtc {
namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Absent and null members stay nullopt; a member of another JSON type fails
// the decode.
struct DescriptionRecord {
    std::optional<std::string> type;
    std::optional<std::string> sdp;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("type", &DescriptionRecord::type),
                          json::field("sdp", &DescriptionRecord::sdp)};
    }
};

struct CandidateRecord {
    std::optional<std::string> candidate;
    std::optional<std::string> sdpMid;
    // Any JSON number: 1.0 and 1e0 name index 1 as 1 does.
    std::optional<double> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("candidate", &CandidateRecord::candidate),
                          json::field("sdpMid", &CandidateRecord::sdpMid),
                          json::field("sdpMLineIndex", &CandidateRecord::sdpMLineIndex),
                          json::field("usernameFragment", &CandidateRecord::usernameFragment)};
    }
};

// The text as one JSON object (nothing but white space after it); null or
// any other value gives nullopt.
template <class T>
std::optional<T> decodeObject(std::string_view text) {
    auto r = json::decode<std::optional<T>>(text);
    if (!r || !*r) return std::nullopt;
    return std::move(**r);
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
    json::writeString(out, sdpTypeName(d.type));
    out += ",\"sdp\":";
    json::writeString(out, d.sdp);
    out += '}';
    return out;
}

std::optional<SessionDescription> decodeDescription(std::string_view text) {
    auto rec = decodeObject<DescriptionRecord>(text);
    if (!rec || !rec->type) return std::nullopt;
    for (SdpType t : {SdpType::Offer, SdpType::Pranswer, SdpType::Answer, SdpType::Rollback}) {
        if (equalsNoCase(*rec->type, sdpTypeName(t)))
            return SessionDescription{t, rec->sdp.value_or("")};
    }
    return std::nullopt;
}

std::string encodeCandidate(const IceCandidate& c) {
    std::string out = "{\"candidate\":";
    json::writeString(out, c.candidate);
    out += ",\"sdpMid\":";
    json::writeString(out, c.sdpMid.value_or("0"));
    out += ",\"sdpMLineIndex\":" + std::to_string(c.sdpMLineIndex.value_or(0));
    out += ",\"usernameFragment\":null}";
    return out;
}

std::optional<IceCandidate> decodeCandidate(std::string_view text) {
    auto rec = decodeObject<CandidateRecord>(text);
    if (!rec) return std::nullopt;
    IceCandidate c;
    c.candidate = rec->candidate.value_or("");
    c.sdpMid = std::move(rec->sdpMid);
    c.usernameFragment = std::move(rec->usernameFragment);
    if (rec->sdpMLineIndex) {
        // A 16-bit unsigned index: negative, fractional or larger values do
        // not decode.
        double d = *rec->sdpMLineIndex;
        if (!(d >= 0 && d <= 65535) || d != static_cast<double>(static_cast<uint16_t>(d)))
            return std::nullopt;
        c.sdpMLineIndex = static_cast<uint16_t>(d);
    }
    return c;
}

}  // namespace qr::rtc
