// ICE server URLs (RFC 7064, RFC 7065): "stun:host[:port]",
// "turn:host[:port][?transport=udp|tcp]", "turns:host[:port][?transport=tcp]".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qr::rtc {

struct IceUrl {
    enum class Scheme { Stun, Stuns, Turn, Turns };
    enum class Transport { Udp, Tcp };
    Scheme scheme = Scheme::Stun;
    std::string host;  // without brackets for IPv6
    uint16_t port = 3478;
    Transport transport = Transport::Udp;
};

// nullopt for anything malformed or of another scheme.
std::optional<IceUrl> parseIceUrl(std::string_view url);

}  // namespace qr::rtc
