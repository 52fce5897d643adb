#include "rtc/impl/ice_url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace qr::rtc {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

std::optional<IceUrl> parseIceUrl(std::string_view url) {
    IceUrl u;
    size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string scheme = lower(url.substr(0, colon));
    std::string_view rest = url.substr(colon + 1);
    if (scheme == "stun") {
        u.scheme = IceUrl::Scheme::Stun;
    } else if (scheme == "stuns") {
        u.scheme = IceUrl::Scheme::Stuns;
        u.port = 5349;
        u.transport = IceUrl::Transport::Tcp;
    } else if (scheme == "turn") {
        u.scheme = IceUrl::Scheme::Turn;
    } else if (scheme == "turns") {
        u.scheme = IceUrl::Scheme::Turns;
        u.port = 5349;
        u.transport = IceUrl::Transport::Tcp;
    } else {
        return std::nullopt;
    }
    // "//" is tolerated, as some configurations write it.
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    std::string_view query;
    if (size_t q = rest.find('?'); q != std::string_view::npos) {
        query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    std::string_view host = rest, port;
    if (!rest.empty() && rest[0] == '[') {
        size_t close = rest.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port = after.substr(1);
            if (port.empty()) return std::nullopt;
        }
    } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
        if (rest.find(':') != c) return std::nullopt;  // bare IPv6 needs brackets
        host = rest.substr(0, c);
        port = rest.substr(c + 1);
        if (port.empty()) return std::nullopt;
    }
    if (host.empty() || host.find_first_of("/@ ") != std::string_view::npos) return std::nullopt;
    if (!port.empty()) {
        unsigned p = 0;
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
        if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
            return std::nullopt;
        u.port = static_cast<uint16_t>(p);
    }
    u.host = std::string(host);
    if (!query.empty()) {
        std::string q = lower(query);
        if (q == "transport=udp") {
            if (u.scheme == IceUrl::Scheme::Turns) return std::nullopt;
            u.transport = IceUrl::Transport::Udp;
        } else if (q == "transport=tcp") {
            u.transport = IceUrl::Transport::Tcp;
        } else {
            return std::nullopt;
        }
    }
    return u;
}

}  // namespace qr::rtc
