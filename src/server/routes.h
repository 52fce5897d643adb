// The server's plain HTTP routes:
//   GET /config        {"iceServers":[...]} from the command line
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
};

class Routes {
  public:
    using DeviceList = std::function<std::vector<Hub::DeviceStatus>()>;
    Routes(RoutesConfig config, DeviceList devices)
        : config_(std::move(config)), devices_(std::move(devices)) {}

    HttpResponse handle(const HttpRequest& req) const;

  private:
    HttpResponse devices(const HttpRequest& req) const;
    HttpResponse file(const std::string& path) const;

    RoutesConfig config_;
    DeviceList devices_;
};

// The content type served for a file name, or empty for a name not served.
std::string contentTypeFor(const std::string& name);

}  // namespace qr::server
