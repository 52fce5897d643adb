#include "rtc/impl/media_section.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string_view>
#include <vector>

namespace qr::rtc::media {
namespace {

struct Format {
    int pt;
    const char* name;
    const char* fmtp;  // nullptr: none
    int rtx;
};

// The default video formats, in offer order.
constexpr Format kFormats[] = {
    {96, "VP8", nullptr, 97},
    {102, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f", 103},
    {104, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f", 105},
    {106, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", 107},
    {108, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f", 109},
    {127, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", 125},
    {39, "H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=4d001f", 40},
    {116, "H265", nullptr, 117},
    {45, "AV1", nullptr, 46},
    {98, "VP9", "profile-id=0", 99},
    {100, "VP9", "profile-id=2", 101},
    {112, "H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=64001f", 113},
};

constexpr const char* kExtensions[] = {kMidUri, kRtpStreamIdUri, kRepairedRtpStreamIdUri,
                                       kTransportCcUri, kPlayoutDelayUri};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::optional<int> number(std::string_view s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// "<pt> <rest>" of rtpmap, fmtp and rtcp-fb values.
std::optional<std::pair<int, std::string_view>> splitPt(std::string_view v) {
    size_t sp = v.find(' ');
    if (sp == std::string_view::npos) return std::nullopt;
    auto pt = number(v.substr(0, sp));
    if (!pt) return std::nullopt;
    return std::make_pair(*pt, v.substr(sp + 1));
}

// The value of one parameter of a "k=v;k=v" format parameter line.
std::optional<std::string> parameter(std::string_view params, std::string_view key) {
    size_t i = 0;
    while (i <= params.size()) {
        size_t end = params.find(';', i);
        if (end == std::string_view::npos) end = params.size();
        std::string_view item = params.substr(i, end - i);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos && lower(item.substr(0, eq)) == lower(key))
            return std::string(item.substr(eq + 1));
        i = end + 1;
    }
    return std::nullopt;
}

struct Offered {
    std::string codec;  // lower case
    std::string fmtp;
};

Offered describe(const sdp::Media& m, int pt) {
    Offered o;
    for (const auto& a : m.attributes) {
        auto v = splitPt(a.value);
        if (!v || v->first != pt) continue;
        if (a.name == "rtpmap")
            o.codec = lower(v->second.substr(0, v->second.find('/')));
        else if (a.name == "fmtp")
            o.fmtp = std::string(v->second);
    }
    return o;
}

uint8_t extensionId(const sdp::Media& m, std::string_view uri) {
    for (const auto& v : m.attributes_named("extmap")) {
        size_t sp = v.find(' ');
        if (sp == std::string::npos) continue;
        std::string_view idText = std::string_view(v).substr(0, sp);
        idText = idText.substr(0, idText.find('/'));  // "1/sendrecv"
        std::string_view rest = std::string_view(v).substr(sp + 1);
        rest = rest.substr(0, rest.find(' '));
        auto id = number(idText);
        // One-byte header extensions carry ids 1..14.
        if (id && *id >= 1 && *id <= 14 && rest == uri) return static_cast<uint8_t>(*id);
    }
    return 0;
}

std::vector<int> formatNumbers(const sdp::Media& m) {
    std::vector<int> out;
    for (const auto& f : m.formats)
        if (auto pt = number(f); pt && *pt >= 0 && *pt <= 127) out.push_back(*pt);
    return out;
}

// The RTX format whose apt names `pt`, or -1.
int rtxFor(const sdp::Media& m, const std::vector<int>& pts, int pt) {
    for (int r : pts) {
        Offered ro = describe(m, r);
        if (ro.codec == "rtx" && parameter(ro.fmtp, "apt") == std::to_string(pt)) return r;
    }
    return -1;
}

// The first H.264 format of `mode` in the section's order, and its RTX.
std::optional<std::pair<int, int>> pickH264(const sdp::Media& m, int mode) {
    std::vector<int> pts = formatNumbers(m);
    for (int pt : pts) {
        Offered o = describe(m, pt);
        if (o.codec != "h264") continue;
        // RFC 6184: an absent packetization-mode means mode 0.
        if (parameter(o.fmtp, "packetization-mode").value_or("0") != std::to_string(mode)) continue;
        return std::make_pair(pt, rtxFor(m, pts, pt));
    }
    return std::nullopt;
}

// The first VP8 format in the section's order, and its RTX.
std::optional<std::pair<int, int>> pickVp8(const sdp::Media& m) {
    std::vector<int> pts = formatNumbers(m);
    for (int pt : pts)
        if (describe(m, pt).codec == "vp8") return std::make_pair(pt, rtxFor(m, pts, pt));
    return std::nullopt;
}

}  // namespace

sdp::Section offerSection(const VideoOffer& offer) {
    sdp::Section s;
    s.mid = offer.mid;
    std::string mLine = "video 9 UDP/TLS/RTP/SAVPF";
    for (const Format& f : kFormats) mLine += fmt::format(" {} {}", f.pt, f.rtx);
    s.mLine = mLine;
    auto& l = s.lines;
    for (size_t i = 0; i < std::size(kExtensions); ++i)
        l.push_back(fmt::format("a=extmap:{} {}", i + 1, kExtensions[i]));
    l.push_back("a=sendrecv");
    l.push_back(fmt::format("a=msid:{} {}", offer.streamId, offer.trackId));
    l.push_back("a=rtcp-mux");
    auto feedback = [&](int pt, bool rtx) {
        if (!rtx) {
            l.push_back(fmt::format("a=rtcp-fb:{} goog-remb", pt));
            l.push_back(fmt::format("a=rtcp-fb:{} ccm fir", pt));
        }
        l.push_back(fmt::format("a=rtcp-fb:{} nack", pt));
        l.push_back(fmt::format("a=rtcp-fb:{} nack pli", pt));
        l.push_back(fmt::format("a=rtcp-fb:{} transport-cc", pt));
    };
    for (const Format& f : kFormats) {
        l.push_back(fmt::format("a=rtpmap:{} {}/90000", f.pt, f.name));
        if (f.fmtp) l.push_back(fmt::format("a=fmtp:{} {}", f.pt, f.fmtp));
        feedback(f.pt, false);
        l.push_back(fmt::format("a=rtpmap:{} rtx/90000", f.rtx));
        l.push_back(fmt::format("a=fmtp:{} apt={}", f.rtx, f.pt));
        feedback(f.rtx, true);
    }
    l.push_back(fmt::format("a=ssrc-group:FID {} {}", offer.ssrc, offer.rtxSsrc));
    l.push_back(fmt::format("a=ssrc:{} cname:{}", offer.ssrc, offer.cname));
    l.push_back(fmt::format("a=ssrc:{} cname:{}", offer.rtxSsrc, offer.cname));
    return s;
}

const sdp::Media* findVideo(const sdp::Description& d, const std::string& mid) {
    const sdp::Media* first = nullptr;
    for (const auto& m : d.media) {
        if (m.kind != "video") continue;
        if (m.attribute("mid") == mid) return &m;
        if (!first) first = &m;
    }
    return first;
}

Binding bind(const sdp::Description& answer, const std::string& mid) {
    Binding b;
    const sdp::Media* m = findVideo(answer, mid);
    if (!m || m->port == 0) return b;
    if (m->attribute("inactive") || m->attribute("sendonly")) return b;
    VideoCodec codec = VideoCodec::H264;
    auto picked = pickH264(*m, 1);
    if (!picked) {
        codec = VideoCodec::VP8;
        picked = pickVp8(*m);
    }
    if (!picked) return b;
    b.bound = true;
    b.codec = codec;
    b.payloadType = static_cast<uint8_t>(picked->first);
    b.rtxPayloadType = picked->second;
    b.midExtension = extensionId(*m, kMidUri);
    b.transportCcExtension = extensionId(*m, kTransportCcUri);
    b.playoutDelayExtension = extensionId(*m, kPlayoutDelayUri);
    b.mid = m->attribute("mid").value_or(mid);
    return b;
}

sdp::Section answerSection(const sdp::Media& offered, const std::string& mid,
                           const AnswerChoice& choice) {
    sdp::Section s;
    s.mid = mid;
    auto picked = choice.codec == VideoCodec::VP8 ? pickVp8(offered)
                                                  : pickH264(offered, choice.packetizationMode);
    if (!picked) {
        s.mLine = "video 0 UDP/TLS/RTP/SAVPF 0";
        s.lines = {"a=inactive"};
        return s;
    }
    std::vector<int> keep{picked->first};
    if (picked->second >= 0) keep.push_back(picked->second);
    std::string mLine = "video 9 UDP/TLS/RTP/SAVPF";
    for (int pt : keep) mLine += fmt::format(" {}", pt);
    s.mLine = mLine;
    for (const auto& v : offered.attributes_named("extmap")) {
        std::string_view rest = std::string_view(v).substr(v.find(' ') + 1);
        if (rest == kMidUri || (choice.keepTransportCc && rest == kTransportCcUri))
            s.lines.push_back("a=extmap:" + v);
    }
    s.lines.push_back("a=recvonly");
    s.lines.push_back("a=rtcp-mux");
    for (const auto& a : offered.attributes) {
        if (a.name != "rtpmap" && a.name != "fmtp" && a.name != "rtcp-fb") continue;
        auto v = splitPt(a.value);
        if (!v || std::find(keep.begin(), keep.end(), v->first) == keep.end()) continue;
        if (!choice.keepTransportCc && a.name == "rtcp-fb" && v->second == "transport-cc") continue;
        s.lines.push_back(fmt::format("a={}:{}", a.name, a.value));
    }
    return s;
}

}  // namespace qr::rtc::media
