// Proxy selection from the environment, shared by the HTTP and the WebSocket
// client so that both always take the same road for the same address.
//
// Variables, the lower-case spelling first and an empty value counting as
// unset:
//   https_proxy / HTTPS_PROXY   for "https" and "wss" addresses
//   http_proxy  / HTTP_PROXY    for "http" and "ws" addresses
//   no_proxy    / NO_PROXY      addresses that go direct
//
// A proxy value is a URL of an HTTP proxy, "http://[user:password@]host[:port]";
// without a scheme "http://" is assumed and without a port 80 (the way curl and
// most tools read these variables). Other proxy schemes (https, socks) are
// refused with an error by both clients alike.
//
// Loopback never goes through a proxy, whatever the variables say: the name
// "localhost" and names below it ("app.localhost"), 127.0.0.0/8, ::1 and
// ::ffff:127.0.0.0/104. A proxy elsewhere cannot reach our own machine's
// loopback, so proxying it is never what the user meant.
//
// no_proxy is a comma-separated list; white space around entries is ignored and
// letter case does not matter. An entry is
//   "*"                   every host goes direct;
//   a domain              "example.com", ".example.com" and "*.example.com" all
//                         match example.com itself and every name below it;
//   an IP address         matches that address ("::1" or "[::1]" for IPv6);
//   a CIDR block          "10.0.0.0/8", "fd00::/8";
// and a domain or address may carry ":port", then it matches only that port
// (the address's explicit or default port).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qr::net {

// Reads one environment variable; "" when it is unset. Passed in explicitly so
// that tests control what the clients see.
using Env = std::function<std::string(std::string_view name)>;

// The process environment (getenv).
Env processEnv();

// An HTTP proxy that a request is sent through.
struct Proxy {
    std::string host;  // name or address, IPv6 without brackets
    uint16_t port = 0;
    std::string user;      // percent-decoded; empty when none
    std::string password;  // percent-decoded

    // "http://host:port" (IPv6 in brackets), without the credentials.
    std::string url() const;
    // "host:port" (IPv6 in brackets).
    std::string hostPort() const;
};

// The proxy to use for `url` ("http", "https", "ws" or "wss"), or nullopt when
// the request goes direct (a loopback host, no variable set, no_proxy matches,
// or a scheme that no variable covers). Fails when `url` does not parse or the
// chosen variable holds something that is not a usable HTTP proxy URL.
Result<std::optional<Proxy>> proxyFor(std::string_view url, const Env& env);

// True when `host` (lower or upper case, IPv6 with or without brackets) is
// loopback in the sense above.
bool isLoopbackHost(std::string_view host);

// True when the no_proxy list `noProxy` sends `host` (lower or upper case, IPv6
// with or without brackets) on `port` direct.
bool noProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port);

}  // namespace qr::net
