// Where the shared registry's Redis is: redis://HOST:PORT[/DB].
#pragma once

#include <string>

#include "base/error.h"

namespace qr::server {

struct RedisTarget {
    std::string host;
    std::string port;
    int db = 0;
    std::string password;  // empty: no AUTH; never part of the URL
};

// The target of a URL; an error for anything but redis://HOST:PORT[/DB]
// (IPv6 hosts in brackets, DB 0 to 9999), and for a URL with credentials.
Result<RedisTarget> parseRedisUrl(const std::string& url);

}  // namespace qr::server
