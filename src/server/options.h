// The signaling server's command line.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "server/turn_credentials.h"
#include "signal/msg.h"

namespace qr::server {

struct Options {
    std::string listen = "127.0.0.1:8080";
    std::string tlsCert;
    std::string tlsKey;
    bool insecure = false;
    std::vector<std::string> stun;
    std::vector<std::string> turn;
    std::string turnUser;
    std::string turnCredential;
    // Short-lived credentials instead of the static pair: the shared
    // secret's file (read at start-up, readTurnSecret) and their lifetime.
    std::string turnSecretFile;
    std::chrono::seconds turnTtl{std::chrono::hours(1)};
    std::string operatorToken;
    std::string webDir;     // empty: "web" beside the program
    std::string stateFile;  // empty: device records in memory only
    std::chrono::seconds deviceTtl{std::chrono::hours(24 * 30)};
    int maxConnsPerAddress = 256;
    // Several instances sharing a registry in Redis: redis://HOST:PORT[/DB],
    // empty for the registry in memory.
    std::string redis;
    std::string redisPassword;  // only from QUORVALE_SIGNAL_REDIS_PASSWORD
    std::string redisKeyFile;   // the key all instances share (mode 0600)
    std::chrono::seconds redisTtl{10};
};

// What the command line asks for: options to run with, or an exit with a
// text for standard error (status 0 for -h, 2 for a usage error).
struct Exit {
    int status = 2;
    std::string text;
};
// The operator token and the TURN credential may come from the environment
// instead (QUORVALE_SIGNAL_OPERATOR_TOKEN, QUORVALE_SIGNAL_TURN_CREDENTIAL),
// where other users of the machine cannot read them off the process list;
// an option given on the command line wins. The Redis password comes only
// from QUORVALE_SIGNAL_REDIS_PASSWORD.
std::variant<Options, Exit> parseOptions(const std::vector<std::string>& args,
                                         const std::function<const char*(const char*)>& getenv);

// The body of GET /config for these options: the TURN entry carries `turn`
// when given (a short-lived credential), the static pair otherwise.
signal::ICEConfig iceConfig(const Options& o, const TurnCredential* turn = nullptr);

// A duration of whole seconds, minutes, hours or days ("90s", "15m", "720h",
// "30d"); nullopt for anything else.
std::optional<std::chrono::seconds> parseDuration(const std::string& text);

// "host:port" or "[v6]:port"; false when it does not have that form.
bool splitHostPort(const std::string& hostPort, std::string& host, std::string& port);

}  // namespace qr::server
