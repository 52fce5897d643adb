// The server's plain HTTP routes:
//   GET /config        {"iceServers":[...]} from the command line, with a
//                      fresh short-lived TURN credential per request where
//                      the server has a TURN secret
//   GET /devices       the hosting agents online (on every instance sharing
//                      the registry), for operators holding the token
//                      (Authorization: Bearer TOKEN); 404 without one
//   GET /healthz       200 while the server can serve; 503 while the shared
//                      registry it is configured with cannot be reached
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

// Threads: handle() and the functions it is given run on the server's one
// I/O thread; `done` runs there too, at once or when the device list comes.
class Routes {
  public:
    using DeviceList =
        std::function<void(std::function<void(Result<std::vector<Hub::DeviceStatus>>)>)>;
    using Reply = std::function<void(HttpResponse)>;
    // `healthy` empty: always healthy.
    Routes(RoutesConfig config, DeviceList devices, std::function<bool()> healthy = {})
        : config_(std::move(config)), devices_(std::move(devices)), healthy_(std::move(healthy)) {}

    void handle(const HttpRequest& req, Reply done) const;

  private:
    HttpResponse ice() const;
    void devices(const HttpRequest& req, Reply done) const;
    HttpResponse file(const std::string& path) const;

    RoutesConfig config_;
    DeviceList devices_;
    std::function<bool()> healthy_;
};

// The content type served for a file name, or empty for a name not served.
std::string contentTypeFor(const std::string& name);

}  // namespace qr::server
