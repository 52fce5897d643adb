#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cctype>
#include <memory>

#include "net/curl_init.h"

namespace qr::net {

namespace {

struct CurlUrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrFree {
    void operator()(char* s) const { curl_free(s); }
};

// One part of a parsed URL; "" when the URL lacks it.
std::string part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* raw = nullptr;
    if (curl_url_get(u, which, &raw, flags) != CURLUE_OK || raw == nullptr) return {};
    std::unique_ptr<char, CurlStrFree> s(raw);
    return std::string(raw);
}

std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The bytes escaped after the host: those that are never valid in a URL but
// whose meaning is clear. Control characters are left for the parser to refuse.
bool needsEscape(unsigned char c) {
    if (c == ' ' || c >= 0x80) return true;
    switch (c) {
        case '"':
        case '<':
        case '>':
        case '\\':
        case '^':
        case '`':
        case '{':
        case '|':
        case '}':
            return true;
        default:
            return false;
    }
}

// Where the part after the authority begins: after "scheme://host:port", or 0
// when the text has no authority.
size_t afterAuthority(std::string_view s) {
    size_t sep = s.find("://");
    if (sep == std::string_view::npos) return 0;
    size_t end = s.find_first_of("/?#", sep + 3);
    return end == std::string_view::npos ? s.size() : end;
}

std::string escapeAfterHost(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    size_t from = afterAuthority(s);
    std::string out(s.substr(0, from));
    for (unsigned char c : s.substr(from)) {
        if (needsEscape(c)) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

std::string redactUrl(std::string_view text) {
    // The authority begins after "scheme://", or at once when the text has no
    // scheme ("user:pw@proxy:3128" in a proxy variable).
    size_t sep = text.find("://");
    bool scheme = sep != std::string_view::npos && sep > 0 &&
                  std::isalpha(static_cast<unsigned char>(text[0]));
    for (size_t i = 1; scheme && i < sep; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        scheme = std::isalnum(c) || c == '+' || c == '-' || c == '.';
    }
    size_t start = scheme ? sep + 3 : 0;
    size_t end = text.find_first_of("/?#", start);
    if (end == std::string_view::npos) end = text.size();
    // The last "@" of the authority ends the user-info (a password may hold
    // an unescaped "@"; a host never does).
    size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(text);
    return std::string(text.substr(0, start)) + "***" + std::string(text.substr(start + at));
}

uint16_t defaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return 0;
}

bool isIpLiteral(std::string_view host) {
    std::string h(host);
    unsigned char buf[16];
    return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

bool Url::hostIsIp() const { return isIpLiteral(host); }

std::string Url::hostLiteral() const {
    if (host.find(':') != std::string::npos) return "[" + host + "]";
    return host;
}

std::string Url::authority() const {
    std::string a = hostLiteral();
    if (explicitPort) a += ":" + std::to_string(port);
    return a;
}

Result<Url> parseUrl(std::string_view text) {
    ensureCurlGlobalInit();
    std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
    if (!u) return Error("parse url: out of memory");
    std::string s = escapeAfterHost(text);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK)
        return Error("parse url \"" + redactUrl(text) + "\": " + curl_url_strerror(rc));

    Url url;
    url.scheme = lower(part(u.get(), CURLUPART_SCHEME));
    url.host = lower(part(u.get(), CURLUPART_HOST));
    if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
        url.host = url.host.substr(1, url.host.size() - 2);
    if (url.host.empty()) return Error("parse url \"" + redactUrl(text) + "\": no host");
    std::string port = part(u.get(), CURLUPART_PORT);
    if (!port.empty()) {
        // libcurl has checked it is a decimal number up to 65535.
        url.port = static_cast<uint16_t>(std::stoul(port));
        url.explicitPort = true;
    } else {
        url.port = defaultPort(url.scheme);
    }
    url.user = part(u.get(), CURLUPART_USER, CURLU_URLDECODE);
    url.password = part(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE);
    url.target = part(u.get(), CURLUPART_PATH);
    if (url.target.empty()) url.target = "/";
    std::string query = part(u.get(), CURLUPART_QUERY);
    if (!query.empty()) url.target += "?" + query;
    url.text = part(u.get(), CURLUPART_URL);
    return url;
}

}  // namespace qr::net
