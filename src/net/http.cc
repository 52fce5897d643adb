#include "net/http.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdint>
#include <memory>

#include "net/curl_init.h"
#include "net/url.h"

namespace qr::net {

namespace {

constexpr int kMaxRedirects = 10;

struct EasyFree {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// What one transfer collects from libcurl's callbacks.
struct Transfer {
    size_t limit = 0;
    bool tooBig = false;  // the body would pass `limit`: the transfer was stopped
    std::string body;
    long status = 0;           // status of the last response head seen
    bool headersDone = false;  // the head of a final (non-1xx) response is complete
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (size * n > t->limit - t->body.size()) {
        t->tooBig = true;
        return 0;
    }
    try {
        t->body.append(data, size * n);
    } catch (...) {
        return 0;  // makes libcurl fail the transfer instead of throwing through C
    }
    return size * n;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
        size_t sp = line.find(' ');
        long code = 0;
        for (size_t i = sp + 1; sp != std::string_view::npos && i < line.size(); ++i) {
            if (line[i] < '0' || line[i] > '9') break;
            code = code * 10 + (line[i] - '0');
        }
        t->status = code;
    } else if ((line == "\r\n" || line == "\n") && t->status >= 200) {
        t->headersDone = true;
    } else if (t->status >= 200 && line.size() > 15 &&
               strncasecmp(line.data(), "content-length:", 15) == 0) {
        // An announced body above the limit fails before any of it is read.
        uint64_t len = 0;
        bool digits = false;
        for (char c : line.substr(15)) {
            if (c == ' ' || c == '\t') {
                if (digits) break;
                continue;
            }
            if (c < '0' || c > '9') break;
            digits = true;
            if (len > t->limit) break;
            len = len * 10 + static_cast<uint64_t>(c - '0');
        }
        if (digits && len > t->limit) {
            t->tooBig = true;
            return 0;
        }
    }
    return size * n;
}

bool isRedirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
    Transfer transfer;
    std::string location;  // absolute redirect target; empty when none
};

Result<Hop> fetchOnce(const std::string& url, const HttpOptions& options,
                      std::chrono::milliseconds remaining) {
    auto proxy = proxyFor(url, options.env);
    if (!proxy) return proxy.error();

    std::unique_ptr<CURL, EasyFree> h(curl_easy_init());
    if (!h) return Error("curl_easy_init failed");
    Hop hop;
    hop.transfer.limit = options.maxBody;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string proxyUrl = *proxy ? (*proxy)->url() : std::string();

    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, hop by hop, so each hop chooses its proxy.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // The proxy decision is ours alone: an empty CURLOPT_PROXY means direct,
    // and an empty CURLOPT_NOPROXY keeps libcurl from reading no_proxy itself.
    curl_easy_setopt(c, CURLOPT_PROXY, proxyUrl.c_str());
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    if (*proxy && !(*proxy)->user.empty()) {
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, (*proxy)->user.c_str());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, (*proxy)->password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop.transfer);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop.transfer);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    CURLcode rc = curl_easy_perform(c);
    if (hop.transfer.tooBig)
        return Error("response body larger than " + std::to_string(options.maxBody) + " bytes");
    if (rc != CURLE_OK && !hop.transfer.headersDone)
        return Error(errbuf[0] ? errbuf : curl_easy_strerror(rc));
    if (isRedirect(hop.transfer.status)) {
        char* location = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location)
            hop.location = location;
    }
    return hop;
}

}  // namespace

Result<std::string> httpGet(std::string_view url, const HttpOptions& options) {
    try {
        ensureCurlGlobalInit();
        auto deadline = std::chrono::steady_clock::now() + options.timeout;
        std::string current(url);
        for (int redirects = 0;; ++redirects) {
            // Written out again, with what needs escaping escaped.
            auto parsed = parseUrl(current);
            if (!parsed) return Error::wrap("GET " + redactUrl(current), parsed.error());
            current = parsed->text;
            std::string shown = redactUrl(current);
            auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (remaining.count() <= 0)
                return Error("GET " + shown + ": timed out after " +
                             std::to_string(options.timeout.count()) + " ms");
            auto hop = fetchOnce(current, options, remaining);
            if (!hop) return Error::wrap("GET " + shown, hop.error());
            if (hop->location.empty()) return std::move(hop->transfer.body);
            if (redirects == kMaxRedirects)
                return Error("GET " + shown + ": stopped after " + std::to_string(kMaxRedirects) +
                             " redirects");
            current = std::move(hop->location);
        }
    } catch (const std::exception& e) {
        return Error(std::string("GET: ") + e.what());
    }
}

}  // namespace qr::net
