// The signaling server's command line.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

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
    std::string operatorToken;
    std::string webDir;  // empty: "web" beside the program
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
// an option given on the command line wins.
std::variant<Options, Exit> parseOptions(const std::vector<std::string>& args,
                                         const std::function<const char*(const char*)>& getenv);

// The body of GET /config for these options.
signal::ICEConfig iceConfig(const Options& o);

// "host:port" or "[v6]:port"; false when it does not have that form.
bool splitHostPort(const std::string& hostPort, std::string& host, std::string& port);

}  // namespace qr::server
