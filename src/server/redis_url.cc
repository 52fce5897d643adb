#include "server/redis_url.h"

namespace qr::server {

Result<RedisTarget> parseRedisUrl(const std::string& url) {
    const std::string scheme = "redis://";
    // Credentials in the URL would stand on the command line for everyone
    // to read, and in this error text: the password has a place of its own.
    if (url.find('@') != std::string::npos)
        return Error(
            "no credentials in the URL (the password goes in "
            "QUORVALE_SIGNAL_REDIS_PASSWORD)");
    if (url.rfind(scheme, 0) != 0) return Error("not redis://HOST:PORT[/DB]: " + url);
    std::string rest = url.substr(scheme.size());
    RedisTarget t;
    size_t slash = rest.find('/');
    std::string hostPort = rest.substr(0, slash);
    if (slash != std::string::npos) {
        std::string db = rest.substr(slash + 1);
        if (db.empty() || db.size() > 4) return Error("bad database in " + url);
        for (char c : db)
            if (c < '0' || c > '9') return Error("bad database in " + url);
        t.db = std::stoi(db);
    }
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size())
        return Error("not redis://HOST:PORT[/DB]: " + url);
    t.host = hostPort.substr(0, colon);
    t.port = hostPort.substr(colon + 1);
    if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']')
        t.host = t.host.substr(1, t.host.size() - 2);
    if (t.port.size() > 5) return Error("bad port in " + url);
    for (char c : t.port)
        if (c < '0' || c > '9') return Error("bad port in " + url);
    if (std::stoi(t.port) < 1 || std::stoi(t.port) > 65535) return Error("bad port in " + url);
    return t;
}

}  // namespace qr::server
