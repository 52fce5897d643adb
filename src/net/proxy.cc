#include "net/proxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/url.h"

namespace qr::net {

namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The first non-empty of the two spellings, lower case first.
std::string lookup(const Env& env, std::string_view lowerName, std::string_view upperName) {
    std::string v = env(lowerName);
    if (v.empty()) v = env(upperName);
    return v;
}

// An address in network byte order: 4 or 16 bytes.
struct Ip {
    std::array<unsigned char, 16> bytes{};
    int len = 0;  // 0 when not an address
};

Ip parseIp(std::string_view text) {
    Ip ip;
    std::string s(text);
    if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
        ip.len = 4;
    } else if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
        ip.len = 16;
    }
    return ip;
}

bool inNetwork(const Ip& ip, const Ip& net, int prefix) {
    if (ip.len == 0 || ip.len != net.len || prefix < 0 || prefix > ip.len * 8) return false;
    int full = prefix / 8;
    if (std::memcmp(ip.bytes.data(), net.bytes.data(), static_cast<size_t>(full)) != 0)
        return false;
    int rest = prefix % 8;
    if (rest == 0) return true;
    unsigned mask = (0xFFu << (8 - rest)) & 0xFFu;
    return (ip.bytes[full] & mask) == (net.bytes[full] & mask);
}

// One no_proxy entry split into host part and optional port.
struct Entry {
    std::string_view host;
    int port = -1;  // -1: any port
};

bool parsePort(std::string_view s, int& port) {
    if (s.empty() || s.size() > 5) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return false;
    port = v;
    return true;
}

Entry splitEntry(std::string_view e) {
    Entry out{e, -1};
    if (!e.empty() && e.front() == '[') {
        size_t close = e.find(']');
        if (close == std::string_view::npos) return out;
        out.host = e.substr(1, close - 1);
        std::string_view rest = e.substr(close + 1);
        if (rest.size() > 1 && rest.front() == ':') parsePort(rest.substr(1), out.port);
        return out;
    }
    size_t colon = e.find(':');
    // More than one colon: a bare IPv6 address, which cannot carry a port.
    if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
        int port = -1;
        if (parsePort(e.substr(colon + 1), port)) {
            out.host = e.substr(0, colon);
            out.port = port;
        }
    }
    return out;
}

bool entryMatches(std::string_view rawEntry, const std::string& host, const Ip& hostIp,
                  uint16_t port) {
    std::string entry = lower(trim(rawEntry));
    if (entry.empty()) return false;
    if (entry == "*") return true;

    // A CIDR block.
    if (size_t slash = entry.find('/'); slash != std::string::npos) {
        std::string_view netText = entry;
        netText = netText.substr(0, slash);
        if (netText.size() >= 2 && netText.front() == '[' && netText.back() == ']')
            netText = netText.substr(1, netText.size() - 2);
        int prefix = -1;
        if (!parsePort(std::string_view(entry).substr(slash + 1), prefix)) return false;
        return inNetwork(hostIp, parseIp(netText), prefix);
    }

    Entry e = splitEntry(entry);
    if (e.port >= 0 && e.port != port) return false;

    Ip entryIp = parseIp(e.host);
    if (entryIp.len != 0)
        return hostIp.len == entryIp.len && std::memcmp(hostIp.bytes.data(), entryIp.bytes.data(),
                                                        static_cast<size_t>(entryIp.len)) == 0;

    // A domain: "*.example.com", ".example.com" and "example.com" all mean the
    // domain and everything below it, which is what users of curl, wget and
    // most other tools expect from any of these spellings.
    std::string_view domain = e.host;
    if (domain.substr(0, 2) == "*.") domain.remove_prefix(2);
    while (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    while (!domain.empty() && domain.back() == '.') domain.remove_suffix(1);
    if (domain.empty() || hostIp.len != 0) return false;
    if (host == domain) return true;
    return host.size() > domain.size() &&
           host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// Lower case, without brackets and trailing dots.
std::string canonicalHost(std::string_view host) {
    std::string h = lower(trim(host));
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

Result<Proxy> parseProxy(const std::string& value) {
    std::string text(trim(value));
    // "host:port" without a scheme is taken as an HTTP proxy, as curl does.
    if (text.find("://") == std::string::npos) text = "http://" + text;
    auto url = parseUrl(text);
    // A proxy URL often carries a password: error texts never show it.
    if (!url) return Error::wrap("invalid proxy address \"" + redactUrl(value) + "\"", url.error());
    if (url->scheme != "http")
        return Error("unsupported proxy scheme \"" + url->scheme + "\" in \"" + redactUrl(value) +
                     "\" (only http proxies are supported)");
    Proxy p;
    p.host = url->host;
    p.port = url->explicitPort ? url->port : 80;
    p.user = url->user;
    p.password = url->password;
    return p;
}

}  // namespace

Env processEnv() {
    return [](std::string_view name) {
        std::string n(name);
        const char* v = std::getenv(n.c_str());
        return v ? std::string(v) : std::string();
    };
}

std::string Proxy::hostPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::string Proxy::url() const { return "http://" + hostPort(); }

bool isLoopbackHost(std::string_view host) {
    std::string h = canonicalHost(host);
    if (h == "localhost" || (h.size() > 10 && h.ends_with(".localhost"))) return true;
    Ip ip = parseIp(h);
    if (ip.len == 4) return ip.bytes[0] == 127;
    if (ip.len == 16) {
        static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(ip.bytes.data(), loop6, 16) == 0) return true;
        return std::memcmp(ip.bytes.data(), mapped, 12) == 0 && ip.bytes[12] == 127;
    }
    return false;
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, uint16_t port) {
    std::string h = canonicalHost(host);
    Ip hostIp = parseIp(h);
    while (!noProxy.empty()) {
        size_t comma = noProxy.find(',');
        std::string_view entry = noProxy.substr(0, comma);
        if (entryMatches(entry, h, hostIp, port)) return true;
        if (comma == std::string_view::npos) break;
        noProxy.remove_prefix(comma + 1);
    }
    return false;
}

Result<std::optional<Proxy>> proxyFor(std::string_view url, const Env& env) {
    auto u = parseUrl(url);
    if (!u) return u.error();
    if (isLoopbackHost(u->host)) return std::optional<Proxy>();
    std::string value;
    if (u->scheme == "https" || u->scheme == "wss") {
        value = lookup(env, "https_proxy", "HTTPS_PROXY");
    } else if (u->scheme == "http" || u->scheme == "ws") {
        value = lookup(env, "http_proxy", "HTTP_PROXY");
    }
    if (trim(value).empty()) return std::optional<Proxy>();
    if (noProxyMatches(lookup(env, "no_proxy", "NO_PROXY"), u->host, u->port))
        return std::optional<Proxy>();
    auto p = parseProxy(value);
    if (!p) return p.error();
    return std::optional<Proxy>(std::move(*p));
}

}  // namespace qr::net
