// A plain HTTP GET with libcurl.
//
// Redirects are followed (at most 10; each hop picks its proxy again through
// proxyFor, so a redirect from http to https takes the https proxy); TLS
// certificates and host names are verified; no request headers are added
// beyond libcurl's own ("Host", "Accept"). The whole fetch, all hops included,
// is bounded by `timeout`.
//
// Only a failure before the final response's headers have arrived is an error
// (no connection, TLS failure, bad URL, a proxy refusing, the time-out), and
// a body larger than `maxBody`: it fails with "response body larger than
// 1048576 bytes" as soon as its Content-Length or the bytes that came say so,
// without reading the rest. The
// status is not looked at: an error status returns its body like any other.
// When the body breaks off (the peer closes early, the time-out strikes while
// it is coming), what arrived so far is returned without an error.
//
// Blocks the calling thread; safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/proxy.h"

namespace qr::net {

struct HttpOptions {
    // Bound on the whole fetch.
    std::chrono::milliseconds timeout{15000};
    // The largest body accepted, of every hop alike.
    size_t maxBody = 1 << 20;
    // A PEM file of CA certificates trusted besides the system's (tests).
    std::string caFile;
    // Where proxy variables are read from.
    Env env = processEnv();
};

// GET `url` ("http" or "https") and return the response body. The URL is
// parsed and written out again first, so a blank in its path is sent as %20
// (parseUrl). Errors read "GET <url>: <reason>", the URL written out again
// with its credentials redacted (redactUrl).
Result<std::string> httpGet(std::string_view url, const HttpOptions& options = {});

}  // namespace qr::net
