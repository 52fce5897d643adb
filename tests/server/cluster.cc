#include "cluster.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/unique_fd.h"
#include "support/wait_until.h"

namespace qr::server::test {

using namespace std::chrono_literals;

uint16_t freePort() {
    UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("no free port");
    return ntohs(a.sin_port);
}

int statusOf(uint16_t port, const std::string& target, const std::string& auth) {
    try {
        return httpGet(port, target, auth).status;
    } catch (const std::exception&) {
        return 0;
    }
}

ServerCluster::ServerCluster(std::vector<std::string> args)
    : redisPort_(freePort()), proxyPort_(freePort()) {
    std::ofstream(dir.file("key")) << kClusterKey << "\n";
    ::chmod(dir.file("key").c_str(), 0600);
    startRedis();
    std::vector<std::string> argv = {
        "-redis",          "redis://127.0.0.1:" + std::to_string(redisPort_) + "/2",
        "-redis-key-file", dir.file("key"),
        "-redis-ttl",      "3s"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::map<std::string, std::optional<std::string>> env = {
        {"QUORVALE_SIGNAL_REDIS_PASSWORD", kClusterRedisPassword}};
    a = std::make_unique<ServerProcess>(argv, std::vector<std::string>{}, env);
    b = std::make_unique<ServerProcess>(argv, std::vector<std::string>{}, env);
    startProxy();
}

std::vector<std::string> ServerCluster::instanceArgs() const {
    return {"-redis",          "redis://127.0.0.1:" + std::to_string(redisPort_) + "/2",
            "-redis-key-file", dir.file("key"),
            "-redis-ttl",      "3s"};
}

void ServerCluster::startRedis() {
    Child::Options o;
    o.searchPath = true;
    redis = std::make_unique<Child>(
        std::vector<std::string>{"redis-server", "--port", std::to_string(redisPort_), "--bind",
                                 "127.0.0.1", "--save", "", "--appendonly", "no", "--requirepass",
                                 kClusterRedisPassword, "--dir", dir.path()},
        o);
    if (!redis->waitForText(Output::Out, "Ready to accept connections", 15s))
        throw std::runtime_error("redis-server did not start: " + redis->text(Output::Out));
}

std::string ServerCluster::proxyConfig() const {
    std::ostringstream c;
    c << "global\n"
         "  maxconn 256\n"
         "defaults\n"
         "  mode http\n"
         "  timeout connect 2s\n"
         "  timeout client 60s\n"
         "  timeout server 60s\n"
         "  timeout tunnel 1h\n"
         "  option redispatch\n"
         "  retries 3\n"
         "frontend signal\n"
         "  bind 127.0.0.1:"
      << proxyPort_
      << "\n"
         "  default_backend servers\n"
         "backend servers\n"
         "  balance roundrobin\n"
         "  option httpchk GET /healthz\n"
         "  default-server inter 500ms fall 2 rise 1\n"
         "  server a 127.0.0.1:"
      << a->port()
      << " check\n"
         "  server b 127.0.0.1:"
      << b->port() << " check\n";
    return c.str();
}

void ServerCluster::startProxy() {
    std::ofstream(dir.file("haproxy.cfg")) << proxyConfig();
    Child::Options o;
    o.searchPath = true;
    o.err = testsupport::Stream::Pipe;
    proxy = std::make_unique<Child>(
        std::vector<std::string>{"haproxy", "-db", "-f", dir.file("haproxy.cfg")}, o);
    if (!testsupport::waitUntil([&] { return statusOf(proxyPort_, "/healthz") == 200; }, 15s))
        throw std::runtime_error("haproxy finds no healthy instance: " + proxy->text(Output::Err));
}

std::vector<std::string> ServerCluster::cliArgs() const {
    return {"redis-cli", "-p", std::to_string(redisPort_), "-n", "2"};
}

std::string ServerCluster::cli(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = cliArgs();
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options o;
    o.searchPath = true;
    o.env = {{"REDISCLI_AUTH", kClusterRedisPassword}};
    Child c(argv, o);
    c.drain(10s);
    c.wait(10s);
    return c.text(Output::Out);
}

std::vector<std::string> ServerCluster::keys() const {
    std::vector<std::string> out;
    std::istringstream in(cli({"--scan"}));
    for (std::string k; std::getline(in, k);)
        if (!k.empty()) out.push_back(k);
    return out;
}

std::string ServerCluster::dump() const {
    std::string out;
    for (const auto& k : keys()) {
        std::string type = cli({"TYPE", k});
        out += k + " " + type;
        out += cli({type.rfind("hash", 0) == 0 ? "HGETALL" : "GET", k});
    }
    return out;
}

std::string ServerCluster::logs() const {
    return (a ? a->log() : "") + (b ? b->log() : "") + (proxy ? proxy->text(Output::Err) : "");
}

}  // namespace qr::server::test
