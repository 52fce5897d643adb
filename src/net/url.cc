#include "net/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>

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

}  // namespace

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
    std::string s(text);
    CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) return Error("parse url \"" + s + "\": " + curl_url_strerror(rc));

    Url url;
    url.scheme = lower(part(u.get(), CURLUPART_SCHEME));
    url.host = lower(part(u.get(), CURLUPART_HOST));
    if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
        url.host = url.host.substr(1, url.host.size() - 2);
    if (url.host.empty()) return Error("parse url \"" + s + "\": no host");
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
    return url;
}

}  // namespace qr::net
