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
    std::string target;          // path and "?query", escaped; "/" at least
    std::string text;            // the whole URL written out again, escaped

    bool hostIsIp() const;
    // The host as it goes into a URL or a Host header (IPv6 in brackets).
    std::string hostLiteral() const;
    // hostLiteral() followed by ":port" when the URL gave a port: the Host
    // header value.
    std::string authority() const;
};

// The default port of http, https, ws and wss; 0 for other schemes.
uint16_t defaultPort(std::string_view scheme);

// Parses an absolute URL of any scheme. Characters that a URL cannot hold as
// they are but that have one meaning only (blanks, bytes above 0x7F, and
// " < > \ ^ ` { | }) are percent-escaped where they occur after the host:
// "http://h/a b/config" is "http://h/a%20b/config". Control characters, and
// anything wrong with the scheme, credentials, host or port, are refused.
// Error texts show `text` with its credentials redacted (redactUrl).
Result<Url> parseUrl(std::string_view text);

// `text` with the user-info part of its URL, if any, replaced by "***":
// "http://alice:pw@proxy:3128/" is "http://***@proxy:3128/". Works on text that
// does not parse too, so that no error text can carry a password.
std::string redactUrl(std::string_view text);

// True when `host` (without brackets) is an IPv4 or IPv6 address literal.
bool isIpLiteral(std::string_view host);

}  // namespace qr::net
