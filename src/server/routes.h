// The server's plain HTTP routes:
//   GET /config        {"iceServers":[...]} from the command line, with a
//                      fresh short-lived TURN credential per request where
//                      the server has a TURN secret
//   GET /healthz       200 "ok" while this instance can serve
//   GET /devices       the hosting agents online, for operators holding the
//                      token (Authorization: Bearer TOKEN); 404 without one
//   GET /              redirect to /console.html
//   GET /<file>        the console's files from the web directory
// WebSocket upgrades on /ws never come here (listener.h).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "server/hub.h"

namespace qr::server {

struct HttpRequest {
    std::string method;
    std::string target;         // path and query as sent
    std::string authorization;  // the Authorization header, if any
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

struct RoutesConfig {
    std::string iceJson;        // body of /config
    std::string operatorToken;  // empty: /devices disabled
    std::string webDir;
    // When set, the body of each /config instead of iceJson; an error
    // answers 500.
    std::function<Result<std::string>()> iceBody;
};

class Routes {
  public:
    using DeviceList = std::function<std::vector<Hub::DeviceStatus>()>;
    Routes(RoutesConfig config, DeviceList devices)
        : config_(std::move(config)), devices_(std::move(devices)) {}

    HttpResponse handle(const HttpRequest& req) const;

  private:
    HttpResponse ice() const;
    HttpResponse devices(const HttpRequest& req) const;
    HttpResponse file(const std::string& path) const;

    RoutesConfig config_;
    DeviceList devices_;
};

// The content type served for a file name, or empty for a name not served.
std::string contentTypeFor(const std::string& name);

}  // namespace qr::server
