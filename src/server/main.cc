// quorvale-signal: the signaling server that agents register with and
// operators' consoles join through. See README.md for the protocol.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/unique_fd.h"
#include "json/record.h"
#include "server/hub.h"
#include "server/listener.h"
#include "server/local_device_store.h"
#include "server/memory_registry.h"
#include "server/options.h"
#include "server/redis_device_store.h"
#include "server/redis_registry.h"
#include "server/routes.h"
#include "server/slog.h"
#include "server/turn_credentials.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace qr::server {
namespace {

std::string besideProgram(const std::string& name) {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return name;
    return (exe.parent_path() / name).string();
}

// The addresses `host:port` stands for; all of them must be loopback for a
// plain listener without -insecure.
Result<std::vector<tcp::endpoint>> resolve(asio::io_context& ioc, const std::string& hostPort) {
    std::string host, port;
    if (!splitHostPort(hostPort, host, port)) return Error("bad -listen " + hostPort);
    tcp::resolver r(ioc);
    boost::system::error_code ec;
    auto results = r.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec) return Error("resolve " + hostPort + ": " + ec.message());
    std::vector<tcp::endpoint> out;
    for (const auto& e : results) out.push_back(e.endpoint());
    if (out.empty()) return Error("resolve " + hostPort + ": no address");
    return out;
}

// Descriptors are connections: take all the kernel allows this process.
void raiseDescriptorLimit() {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0)
        std::fprintf(stderr, "quorvale-signal: warning: cannot raise the descriptor limit\n");
}

// The key the instances sharing Redis name their records with: a file only
// its owner may read, of at least 16 bytes (a final newline is not part of
// it).
Result<std::string> readSharedKey(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Error::sys("open " + path, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::sys("stat " + path, errno);
    if (!S_ISREG(st.st_mode)) return Error(path + ": not a regular file");
    if ((st.st_mode & 077) != 0)
        return Error(path + ": readable by group or others (chmod 600 it)");
    std::string key(4096, '\0');
    ssize_t n = ::read(fd.get(), key.data(), key.size());
    if (n < 0) return Error::sys("read " + path, errno);
    key.resize(static_cast<size_t>(n));
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (key.size() < 16) return Error(path + ": a key needs at least 16 bytes");
    return key;
}

int run(const Options& o) {
    raiseDescriptorLimit();
    asio::io_context ioc(1);
    auto endpoints = resolve(ioc, o.listen);
    if (!endpoints) {
        std::fprintf(stderr, "quorvale-signal: %s\n", endpoints.error().text().c_str());
        return 2;
    }
    bool tls = !o.tlsCert.empty();
    bool loopback = true;
    for (const auto& e : *endpoints) loopback = loopback && e.address().is_loopback();
    if (!tls && !loopback && !o.insecure) {
        std::fprintf(stderr,
                     "quorvale-signal: refusing to listen on %s without TLS: passwords and "
                     "codes would cross the network in clear (give -tls-cert and -tls-key, "
                     "or -insecure)\n",
                     o.listen.c_str());
        return 2;
    }

    std::optional<asio::ssl::context> tlsContext;
    if (tls) {
        tlsContext.emplace(asio::ssl::context::tls_server);
        tlsContext->set_options(asio::ssl::context::default_workarounds |
                                asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 |
                                asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
        boost::system::error_code ec;
        tlsContext->use_certificate_chain_file(o.tlsCert, ec);
        if (!ec) tlsContext->use_private_key_file(o.tlsKey, asio::ssl::context::pem, ec);
        if (ec) {
            std::fprintf(stderr, "quorvale-signal: TLS certificate or key: %s\n",
                         ec.message().c_str());
            return 1;
        }
    }

    std::unique_ptr<DeviceStore> devices;
    if (!o.redis.empty()) {
        // Shared with the other instances: made with the registry below.
    } else if (o.stateFile.empty()) {
        devices = std::make_unique<LocalDeviceStore>();
    } else {
        auto opened = LocalDeviceStore::open(o.stateFile);
        if (!opened) {
            std::fprintf(stderr, "quorvale-signal: -state: %s\n", opened.error().text().c_str());
            return 1;
        }
        devices = std::move(*opened);
    }

    std::unique_ptr<Registry> registry;
    RedisRegistry* shared = nullptr;
    if (o.redis.empty()) {
        registry = std::make_unique<MemoryRegistry>();
    } else {
        auto target = parseRedisUrl(o.redis);
        if (!target) {
            std::fprintf(stderr, "quorvale-signal: -redis: %s\n", target.error().text().c_str());
            return 2;
        }
        target->password = o.redisPassword;
        auto key = readSharedKey(o.redisKeyFile);
        if (!key) {
            std::fprintf(stderr, "quorvale-signal: -redis-key-file: %s\n",
                         key.error().text().c_str());
            return 1;
        }
        RedisRegistryConfig shareConfig;
        shareConfig.target = *target;
        shareConfig.key = *key;
        shareConfig.ttl = o.redisTtl;
        shareConfig.beat = std::max(std::chrono::milliseconds(300), shareConfig.ttl * 3 / 10);
        shareConfig.failureWindow = JoinThrottleConfig{}.lockWindow;
        auto r = std::make_unique<RedisRegistry>(ioc, shareConfig);
        shared = r.get();
        devices = std::make_unique<RedisDeviceStore>(r->client(), *key, o.deviceTtl);
        registry = std::move(r);
    }
    HubOptions ho;
    ho.deviceTtl = o.deviceTtl;
    ho.defer = [&ioc](SteadyClock::duration delay, std::function<void()> task) {
        auto timer = std::make_shared<asio::steady_timer>(ioc, delay);
        timer->async_wait([timer, task = std::move(task)](const boost::system::error_code& ec) {
            if (!ec) task();
        });
    };
    Hub hub(*registry, *devices, ho);
    std::optional<TurnIssuer> turn;
    if (!o.turnSecretFile.empty()) {
        auto secret = readTurnSecret(o.turnSecretFile);
        if (!secret) {
            std::fprintf(stderr, "quorvale-signal: -turn-secret-file %s\n",
                         secret.error().text().c_str());
            return 1;
        }
        turn.emplace(std::move(*secret), o.turnTtl);
    }

    RoutesConfig rc;
    rc.iceJson = json::encode(iceConfig(o));
    if (turn) {
        // A GET of /config says nothing about who asks (the agent's carries
        // no session, and nothing in either is proven), so every holder is
        // labelled alike rather than by a name the caller could pick.
        rc.iceBody = [&o, &turn]() -> Result<std::string> {
            auto c = turn->issue("viewer");
            if (!c) return c.error();
            return json::encode(iceConfig(o, &*c));
        };
    }
    rc.operatorToken = o.operatorToken;
    rc.webDir = o.webDir.empty() ? besideProgram("web") : o.webDir;
    Routes routes(
        rc, [&hub](auto done) { hub.devices(std::move(done)); },
        [&registry] { return registry->available(); });

    ListenerOptions lo;
    lo.maxConnsPerAddress = o.maxConnsPerAddress;
    Listener listener(ioc, hub, routes, tlsContext ? &*tlsContext : nullptr, lo);
    auto local = listener.listen(endpoints->front());
    if (!local) {
        std::fprintf(stderr, "quorvale-signal: %s: %s\n", o.listen.c_str(),
                     local.error().text().c_str());
        return 1;
    }
    listener.start();
    if (shared) shared->start();

    asio::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int sig) {
        if (ec) return;
        slog::event("stopping", {{"signal", std::to_string(sig)}});
        ioc.stop();
    });

    std::string addr = local->address().is_v6() ? "[" + local->address().to_string() + "]"
                                                : local->address().to_string();
    addr += ":" + std::to_string(local->port());
    slog::event("listening", {{"addr", addr},
                              {"tls", tls ? "yes" : "no"},
                              {"devices", o.operatorToken.empty() ? "disabled" : "enabled"},
                              {"web", rc.webDir},
                              {"state", o.stateFile},
                              {"registry", shared ? "redis" : "memory"},
                              {"instance", shared ? shared->instance() : std::string()}});
    ioc.run();
    return 0;
}

}  // namespace
}  // namespace qr::server

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed =
        qr::server::parseOptions(args, [](const char* name) { return std::getenv(name); });
    if (auto* exit = std::get_if<qr::server::Exit>(&parsed)) {
        std::fputs(exit->text.c_str(), exit->status == 0 ? stdout : stderr);
        return exit->status;
    }
    try {
        return qr::server::run(std::get<qr::server::Options>(parsed));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "quorvale-signal: %s\n", e.what());
        return 1;
    }
}
