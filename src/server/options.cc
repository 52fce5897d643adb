#include "server/options.h"

#include "base/flags.h"
#include "base/text.h"
#include "server/redis_url.h"

namespace qr::server {

namespace {

std::vector<std::string> list(const std::string& commaSeparated) {
    std::vector<std::string> out;
    for (const std::string& piece : text::split(commaSeparated, ',')) {
        std::string_view t = text::trimSpace(piece);
        if (!t.empty()) out.emplace_back(t);
    }
    return out;
}

}  // namespace

bool splitHostPort(const std::string& hostPort, std::string& host, std::string& port) {
    size_t colon = hostPort.rfind(':');
    if (colon == std::string::npos || colon + 1 >= hostPort.size()) return false;
    host = hostPort.substr(0, colon);
    port = hostPort.substr(colon + 1);
    for (char c : port)
        if (c < '0' || c > '9') return false;
    if (port.size() > 5 || std::stoul(port) > 65535) return false;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return !host.empty();
}

std::optional<std::chrono::seconds> parseDuration(const std::string& text) {
    if (text.size() < 2 || text.size() > 12) return std::nullopt;
    int64_t n = 0;
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        n = n * 10 + (text[i] - '0');
    }
    switch (text.back()) {
        case 's':
            return std::chrono::seconds(n);
        case 'm':
            return std::chrono::minutes(n);
        case 'h':
            return std::chrono::hours(n);
        case 'd':
            return std::chrono::hours(24 * n);
        default:
            return std::nullopt;
    }
}

std::variant<Options, Exit> parseOptions(const std::vector<std::string>& args,
                                         const std::function<const char*(const char*)>& getenv) {
    flags::FlagSet fs("quorvale-signal");
    Options o;
    auto* listen = fs.stringFlag("listen", o.listen, "address and port to listen on (host:port)",
                                 [](const std::string& v) {
                                     std::string h, p;
                                     return splitHostPort(v, h, p) ? "" : "not host:port";
                                 });
    auto* cert = fs.stringFlag("tls-cert", "", "TLS certificate chain (PEM); with -tls-key");
    auto* key = fs.stringFlag("tls-key", "", "TLS private key (PEM); with -tls-cert");
    auto* insecure = fs.boolFlag("insecure", false,
                                 "allow plain HTTP/WebSocket on an address other than loopback");
    auto* stun = fs.stringFlag("stun", "", "STUN server URLs for /config (comma-separated)");
    auto* turn = fs.stringFlag("turn", "", "TURN server URLs for /config (comma-separated)");
    auto* turnUser = fs.stringFlag("turn-user", "", "TURN user name");
    auto* turnSecret = fs.stringFlag("turn-secret-file", "",
                                     "file holding the secret shared with the TURN server, for "
                                     "short-lived credentials (mode 600); instead of -turn-user");
    auto* turnTtl =
        fs.stringFlag("turn-ttl", "1h", "lifetime of a short-lived TURN credential (s, m, h or d)",
                      [](const std::string& v) {
                          auto d = parseDuration(v);
                          return d && d->count() > 0 ? "" : "not a duration like 1h";
                      });
    auto* turnCred = fs.stringFlag("turn-credential", "",
                                   "TURN credential (or QUORVALE_SIGNAL_TURN_CREDENTIAL)");
    auto* token = fs.stringFlag("operator-token", "",
                                "token for GET /devices (Authorization: Bearer TOKEN); "
                                "empty disables the device list "
                                "(or QUORVALE_SIGNAL_OPERATOR_TOKEN)");
    auto* web = fs.stringFlag("web-dir", "", "console files (default: web/ beside the program)");
    auto* state = fs.stringFlag("state", "",
                                "file keeping hosting devices' records (ID, password hash, name, "
                                "last seen) across restarts; empty: in memory only");
    auto* ttl = fs.stringFlag("device-ttl", "30d",
                              "forget device records unseen for this long (s, m, h or d)",
                              [](const std::string& v) {
                                  auto d = parseDuration(v);
                                  return d && d->count() > 0 ? "" : "not a duration like 30d";
                              });
    auto* maxConns = fs.intFlag("max-conns-per-addr", o.maxConnsPerAddress,
                                "connections one client address may hold at once");
    auto* redis = fs.stringFlag("redis", "",
                                "share the registry with other instances through Redis "
                                "(redis://HOST:PORT[/DB]; password from "
                                "QUORVALE_SIGNAL_REDIS_PASSWORD); empty: in memory");
    auto* redisKey = fs.stringFlag("redis-key-file", "",
                                   "file holding the key all instances share, which names "
                                   "sessions in Redis (not readable by group or others)");
    auto* redisTtl = fs.stringFlag("redis-ttl", "10s",
                                   "how long an instance's records outlive its last heartbeat",
                                   [](const std::string& v) {
                                       auto d = parseDuration(v);
                                       return d && d->count() >= 2 ? "" : "not a duration like 10s";
                                   });
    auto parsed = fs.parse(args);
    if (parsed.outcome == flags::FlagSet::Outcome::Help) return Exit{0, fs.usage()};
    if (parsed.outcome == flags::FlagSet::Outcome::Error)
        return Exit{2, parsed.message + "\n" + fs.usage()};
    if (!fs.rest().empty())
        return Exit{2, "unexpected argument \"" + fs.rest().front() + "\"\n" + fs.usage()};
    if (cert->empty() != key->empty()) return Exit{2, "-tls-cert and -tls-key go together\n"};
    o.listen = *listen;
    o.tlsCert = *cert;
    o.tlsKey = *key;
    o.insecure = *insecure;
    o.stun = list(*stun);
    o.turn = list(*turn);
    o.turnUser = *turnUser;
    o.turnCredential = *turnCred;
    o.turnSecretFile = *turnSecret;
    o.turnTtl = *parseDuration(*turnTtl);
    o.operatorToken = *token;
    o.webDir = *web;
    o.stateFile = *state;
    o.deviceTtl = *parseDuration(*ttl);
    if (*maxConns < 1 || *maxConns > 1'000'000)
        return Exit{2, "-max-conns-per-addr must be between 1 and 1000000\n"};
    o.maxConnsPerAddress = static_cast<int>(*maxConns);
    auto fromEnv = [&](std::string& value, const char* name) {
        const char* v = getenv ? getenv(name) : nullptr;
        if (value.empty() && v) value = v;
    };
    fromEnv(o.operatorToken, "QUORVALE_SIGNAL_OPERATOR_TOKEN");
    fromEnv(o.turnCredential, "QUORVALE_SIGNAL_TURN_CREDENTIAL");
    o.redis = *redis;
    o.redisKeyFile = *redisKey;
    o.redisTtl = *parseDuration(*redisTtl);
    fromEnv(o.redisPassword, "QUORVALE_SIGNAL_REDIS_PASSWORD");
    // Checked here rather than by the flag, whose message would repeat the
    // value (and a password put in it by mistake).
    if (!o.redis.empty()) {
        if (auto t = parseRedisUrl(o.redis); !t)
            return Exit{2, "-redis: " + t.error().text() + "\n"};
    }
    if (!o.redis.empty() && o.redisKeyFile.empty())
        return Exit{2, "-redis needs -redis-key-file\n"};
    // A file of records beside the shared ones would be silently stale.
    if (!o.redis.empty() && !o.stateFile.empty())
        return Exit{2,
                    "-state and -redis exclude each other: with -redis the device records are "
                    "kept in Redis\n"};
    if (!o.turnSecretFile.empty() && !o.turnUser.empty())
        return Exit{2, "-turn-secret-file and -turn-user exclude each other\n"};
    if (!o.turnSecretFile.empty() && o.turn.empty())
        return Exit{2, "-turn-secret-file needs -turn\n"};
    if (!o.turn.empty() && o.turnUser.empty() && o.turnSecretFile.empty())
        return Exit{2, "-turn needs -turn-user and -turn-credential, or -turn-secret-file\n"};
    return o;
}

signal::ICEConfig iceConfig(const Options& o, const TurnCredential* turn) {
    signal::ICEConfig c;
    if (!o.stun.empty()) c.ICEServers.push_back({o.stun, "", ""});
    if (!o.turn.empty() && turn)
        c.ICEServers.push_back({o.turn, turn->username, turn->credential});
    else if (!o.turn.empty())
        c.ICEServers.push_back({o.turn, o.turnUser, o.turnCredential});
    return c;
}

}  // namespace qr::server
