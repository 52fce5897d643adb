// Hand-written because no Debian package offers an SDP parser that fits an
// offerer-only WebRTC stack (the GStreamer one would pull in GStreamer).
#include "rtc/impl/sdp.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qr::rtc::sdp {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> splitSpaces(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t j = i;
        while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

template <class T>
bool parseNumber(std::string_view s, T* out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
    return ec == std::errc() && p == s.data() + s.size();
}

Attribute parseAttribute(std::string_view v) {
    size_t colon = v.find(':');
    if (colon == std::string_view::npos) return {std::string(v), {}};
    return {std::string(v.substr(0, colon)), std::string(v.substr(colon + 1))};
}

std::optional<std::string> find(const std::vector<Attribute>& attrs, std::string_view name) {
    for (const auto& a : attrs)
        if (a.name == name) return a.value;
    return std::nullopt;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

const char* setupName(Setup s) {
    switch (s) {
        case Setup::Active:
            return "active";
        case Setup::Passive:
            return "passive";
        case Setup::Actpass:
            return "actpass";
    }
    return "actpass";
}

}  // namespace

std::optional<std::string> Media::attribute(std::string_view name) const {
    return find(attributes, name);
}

std::vector<std::string> Media::attributes_named(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& a : attributes)
        if (a.name == name) out.push_back(a.value);
    return out;
}

std::optional<std::string> Description::sessionAttribute(std::string_view name) const {
    return find(sessionAttributes, name);
}

Result<Description> parse(std::string_view text) {
    Description d;
    bool sawVersion = false;
    size_t lineNo = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? text.size() : end + 1;
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0])))
            return Error(fmt::format("sdp: line {} is not <type>=<value>", lineNo));
        char type = line[0];
        std::string_view value = line.substr(2);
        if (!sawVersion) {
            if (type != 'v' || value != "0") return Error("sdp: does not start with v=0");
            sawVersion = true;
            continue;
        }
        if (type == 'm') {
            auto f = splitSpaces(value);
            Media m;
            unsigned port = 0;
            std::string_view portText = f.size() > 1 ? f[1] : std::string_view();
            // "9/2" (a port count) is allowed by the grammar.
            if (size_t slash = portText.find('/'); slash != std::string_view::npos)
                portText = portText.substr(0, slash);
            if (f.size() < 3 || !parseNumber(portText, &port) || port > 65535)
                return Error(fmt::format("sdp: line {}: malformed m= line", lineNo));
            m.kind = std::string(f[0]);
            m.port = static_cast<uint16_t>(port);
            m.proto = std::string(f[2]);
            for (size_t i = 3; i < f.size(); ++i) m.formats.emplace_back(f[i]);
            d.media.push_back(std::move(m));
        } else if (type == 'a') {
            auto& attrs = d.media.empty() ? d.sessionAttributes : d.media.back().attributes;
            attrs.push_back(parseAttribute(value));
        }
        // Other lines (o=, s=, t=, c=, b=, ...) carry nothing this stack uses.
    }
    if (!sawVersion) return Error("sdp: empty description");
    return d;
}

bool parseFingerprint(std::string_view value, std::string* algorithm, std::vector<uint8_t>* bytes) {
    auto f = splitSpaces(value);
    if (f.size() != 2) return false;
    std::string_view hex = f[1];
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < hex.size()) {
        if (i + 2 > hex.size()) return false;
        int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
        i += 2;
        if (i < hex.size()) {
            if (hex[i] != ':') return false;
            ++i;
            if (i == hex.size()) return false;
        }
    }
    if (out.size() < 16 || out.size() > 64) return false;
    *algorithm = lower(f[0]);
    *bytes = std::move(out);
    return true;
}

std::string formatFingerprint(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ':';
        out += fmt::format("{:02X}", bytes[i]);
    }
    return out;
}

Result<Transport> readTransport(const Description& d) {
    Transport t;
    const Media* app = nullptr;
    for (size_t i = 0; i < d.media.size(); ++i) {
        const Media& m = d.media[i];
        if (m.kind == "application" && m.proto.find("SCTP") != std::string::npos) {
            app = &m;
            t.dataMLineIndex = static_cast<uint16_t>(std::min<size_t>(i, 65535));
            break;
        }
    }
    if (!app) return Error("sdp: no data channel (SCTP application) section");
    if (app->port == 0) return Error("sdp: the data channel section was rejected");

    // Transport attributes may sit in the section or at session level; with
    // BUNDLE, the first section carries them for all.
    auto get = [&](std::string_view name) -> std::optional<std::string> {
        if (auto v = app->attribute(name)) return v;
        if (auto v = d.sessionAttribute(name)) return v;
        if (!d.media.empty())
            if (auto v = d.media.front().attribute(name)) return v;
        return std::nullopt;
    };

    auto ufrag = get("ice-ufrag");
    auto pwd = get("ice-pwd");
    if (!ufrag || !pwd || ufrag->empty() || pwd->empty())
        return Error("sdp: missing ICE credentials");
    t.iceUfrag = *ufrag;
    t.icePwd = *pwd;
    t.iceLite = d.sessionAttribute("ice-lite").has_value();

    auto fp = get("fingerprint");
    if (!fp) return Error("sdp: missing DTLS fingerprint");
    if (!parseFingerprint(*fp, &t.fingerprintAlgorithm, &t.fingerprint))
        return Error(fmt::format("sdp: malformed fingerprint {:?}", *fp));

    if (auto s = get("setup")) {
        std::string v = lower(*s);
        if (v == "active")
            t.setup = Setup::Active;
        else if (v == "passive")
            t.setup = Setup::Passive;
        else if (v == "actpass")
            t.setup = Setup::Actpass;
        else
            return Error(fmt::format("sdp: bad setup attribute {:?}", *s));
    }

    t.dataMid = app->attribute("mid").value_or("0");
    if (auto p = app->attribute("sctp-port")) {
        unsigned port = 0;
        if (!parseNumber(std::string_view(*p), &port) || port == 0 || port > 65535)
            return Error(fmt::format("sdp: bad sctp-port {:?}", *p));
        t.sctpPort = static_cast<uint16_t>(port);
    } else if (auto map = app->attribute("sctpmap")) {
        // Legacy form "m=application 9 DTLS/SCTP 5000" with "a=sctpmap:5000 ...".
        unsigned port = 0;
        auto f = splitSpaces(*map);
        if (!f.empty() && parseNumber(f[0], &port) && port > 0 && port <= 65535)
            t.sctpPort = static_cast<uint16_t>(port);
    }
    if (auto mms = app->attribute("max-message-size")) {
        uint64_t v = 0;
        if (!parseNumber(std::string_view(*mms), &v))
            return Error(fmt::format("sdp: bad max-message-size {:?}", *mms));
        t.maxMessageSize = v;
    }
    for (const Media& m : d.media) {
        for (const auto& a : m.attributes) {
            if (a.name == "candidate")
                t.candidates.push_back("candidate:" + a.value);
            else if (a.name == "end-of-candidates")
                t.endOfCandidates = true;
        }
    }
    return t;
}

Section applicationSection(const std::string& mid) {
    Section s;
    s.mid = mid;
    s.mLine = "application 9 UDP/DTLS/SCTP webrtc-datachannel";
    s.lines = {"a=sctp-port:5000", "a=max-message-size:262144"};
    return s;
}

std::string write(const LocalTransport& local, uint64_t sessionId,
                  const std::vector<Section>& sections) {
    std::string out;
    auto line = [&](std::string_view l) {
        out += l;
        out += "\r\n";
    };
    line("v=0");
    line(fmt::format("o=- {} 2 IN IP4 127.0.0.1", sessionId));
    line("s=-");
    line("t=0 0");
    std::string group = "a=group:BUNDLE";
    for (const auto& s : sections) group += " " + s.mid;
    line(group);
    line("a=msid-semantic: WMS");
    for (const auto& s : sections) {
        line("m=" + s.mLine);
        line("c=IN IP4 0.0.0.0");
        line("a=ice-ufrag:" + local.iceUfrag);
        line("a=ice-pwd:" + local.icePwd);
        line("a=ice-options:trickle");
        line("a=fingerprint:sha-256 " + local.fingerprintSha256);
        line(std::string("a=setup:") + setupName(local.setup));
        line("a=mid:" + s.mid);
        for (const auto& l : s.lines) line(l);
    }
    return out;
}

}  // namespace qr::rtc::sdp
