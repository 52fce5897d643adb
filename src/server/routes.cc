#include "server/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tuple>

#include "base/unique_fd.h"
#include "json/record.h"
#include "server/admission.h"

namespace qr::server {

namespace {

constexpr off_t kMaxFileBytes = 8 << 20;

struct DeviceEntry {
    std::string session;
    std::string name;
    bool busy = false;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("session", &DeviceEntry::session),
                          json::field("name", &DeviceEntry::name),
                          json::field("busy", &DeviceEntry::busy)};
    }
};

struct DeviceListBody {
    std::vector<DeviceEntry> devices;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("devices", &DeviceListBody::devices)};
    }
};

struct ErrorBody {
    std::string error;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("error", &ErrorBody::error)};
    }
};

HttpResponse jsonResponse(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.contentType = "application/json";
    r.body = std::move(body);
    r.body += '\n';
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

HttpResponse errorResponse(int status, std::string text) {
    return jsonResponse(status, json::encode(ErrorBody{std::move(text)}));
}

// A path of the web directory: segments of letters, digits, "-", "_" and
// ".", none starting with "." (so neither ".." nor hidden files), at most
// four deep.
bool safeWebPath(const std::string& path) {
    if (path.size() < 2 || path[0] != '/') return false;
    int depth = 0;
    size_t i = 1;
    while (i <= path.size()) {
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        if (end == i || path[i] == '.') return false;
        for (size_t k = i; k < end; ++k) {
            char c = path[k];
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.';
            if (!ok) return false;
        }
        if (++depth > 4) return false;
        i = end + 1;
    }
    return true;
}

bool readSmallFile(const std::string& path, std::string& out) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes)
        return false;
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > static_cast<size_t>(kMaxFileBytes)) return false;
    }
}

}  // namespace

std::string contentTypeFor(const std::string& name) {
    static const std::pair<const char*, const char*> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".json", "application/json"},
    };
    for (const auto& [ext, type] : kTypes) {
        std::string_view e(ext);
        if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0)
            return type;
    }
    return {};
}

void Routes::handle(const HttpRequest& req, Reply done) const {
    std::string path = req.target.substr(0, req.target.find('?'));
    if (req.method != "GET" && req.method != "HEAD") {
        HttpResponse r = errorResponse(405, "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD");
        return done(std::move(r));
    }
    if (path == "/config") return done(ice());
    if (path == "/devices") return devices(req, std::move(done));
    if (path == "/healthz") {
        if (healthy_ && !healthy_()) return done(errorResponse(503, "registry unavailable"));
        return done(jsonResponse(200, R"({"status":"ok"})"));
    }
    if (path == "/") {
        HttpResponse r;
        r.status = 302;
        r.headers.emplace_back("Location", "/console.html");
        return done(std::move(r));
    }
    done(file(path));
}

HttpResponse Routes::ice() const {
    if (!config_.iceBody) return jsonResponse(200, config_.iceJson);
    auto body = config_.iceBody();
    if (!body) return errorResponse(500, "no ICE configuration");
    return jsonResponse(200, std::move(*body));
}

void Routes::devices(const HttpRequest& req, Reply done) const {
    if (config_.operatorToken.empty()) return done(errorResponse(404, "device list disabled"));
    if (!secretEqual(req.authorization, "Bearer " + config_.operatorToken)) {
        HttpResponse r = errorResponse(401, "operator token required");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return done(std::move(r));
    }
    devices_([done = std::move(done)](Result<std::vector<Hub::DeviceStatus>> list) {
        if (!list) return done(errorResponse(503, "registry unavailable"));
        DeviceListBody body;
        for (const auto& d : *list) body.devices.push_back({d.session, d.name, d.busy});
        done(jsonResponse(200, json::encode(body)));
    });
}

HttpResponse Routes::file(const std::string& path) const {
    std::string type = contentTypeFor(path);
    std::string body;
    if (config_.webDir.empty() || type.empty() || !safeWebPath(path) ||
        !readSmallFile(config_.webDir + path, body))
        return errorResponse(404, "not found");
    HttpResponse r;
    r.contentType = type;
    r.body = std::move(body);
    r.headers.emplace_back("Cache-Control", "no-cache");
    if (type.rfind("text/html", 0) == 0) {
        // The console runs only its own scripts and talks only to this
        // server; its frames and video come in as blob: URLs.
        r.headers.emplace_back("Content-Security-Policy",
                               "default-src 'self'; connect-src 'self' ws: wss: blob:; "
                               "img-src 'self' blob: data:; media-src 'self' blob:; "
                               "object-src 'none'; base-uri 'none'; frame-ancestors 'none'");
        r.headers.emplace_back("Referrer-Policy", "no-referrer");
    }
    return r;
}

}  // namespace qr::server
