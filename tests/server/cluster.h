// Two signaling server instances sharing their registry through a real
// redis-server, behind a real haproxy (round robin, WebSocket passthrough,
// health checks on /healthz), all on loopback and started by the test.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/temp_dir.h"

namespace qr::server::test {

// The Redis password and the shared key the instances are given.
inline const std::string kClusterRedisPassword = "redis-pw-Zq81";
inline const std::string kClusterKey = "shared-key-0123456789abcdef";

// A free TCP port on 127.0.0.1 (free when asked).
uint16_t freePort();
// The status of GET `target` on the port; 0 when nothing answers.
int statusOf(uint16_t port, const std::string& target, const std::string& auth = {});

class ServerCluster {
  public:
    // Starts Redis, the two instances (each with `args` too, records
    // expiring 3 s after their last heartbeat) and the proxy, and waits
    // until the proxy finds an instance healthy. Throws when one of them
    // does not start.
    explicit ServerCluster(std::vector<std::string> args = {});

    void startRedis();
    // The arguments that make an instance one of this cluster (its Redis
    // password goes in the environment).
    std::vector<std::string> instanceArgs() const;
    // The proxy's configuration (README shows the same).
    std::string proxyConfig() const;
    uint16_t proxyPort() const { return proxyPort_; }
    std::string proxyBase() const { return "http://127.0.0.1:" + std::to_string(proxyPort_); }

    // redis-cli and its arguments for the instances' database (the password
    // goes in REDISCLI_AUTH).
    std::vector<std::string> cliArgs() const;
    // redis-cli against the instances' database.
    std::string cli(const std::vector<std::string>& args) const;
    std::vector<std::string> keys() const;
    // Every key, its type and what it holds.
    std::string dump() const;
    // The logs of the instances still there and of the proxy.
    std::string logs() const;

    testsupport::TempDir dir{"qr-cluster"};
    std::unique_ptr<Child> redis;
    std::unique_ptr<ServerProcess> a;
    std::unique_ptr<ServerProcess> b;
    std::unique_ptr<Child> proxy;

  private:
    void startProxy();

    uint16_t redisPort_;
    uint16_t proxyPort_;
};

}  // namespace qr::server::test
