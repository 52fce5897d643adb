// URL parsing for the clients of this folder, on top of libcurl's parser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qr::net {

struct Url {
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 without brackets
    uint16_t port = 0;   // explicit, else the scheme's default (0 when unknown)
    bool explicitPort = false;
    std::string user, password;  // percent-decoded
    std::string target;          // path and "?query" as written; "/" at least

    bool hostIsIp() const;
    // The host as it goes into a URL or a Host header (IPv6 in brackets).
    std::string hostLiteral() const;
    // hostLiteral() followed by ":port" when the URL gave a port: the Host
    // header value.
    std::string authority() const;
};

// The default port of http, https, ws and wss; 0 for other schemes.
uint16_t defaultPort(std::string_view scheme);

// Parses an absolute URL of any scheme.
Result<Url> parseUrl(std::string_view text);

// True when `host` (without brackets) is an IPv4 or IPv6 address literal.
bool isIpLiteral(std::string_view host);

}  // namespace qr::net
