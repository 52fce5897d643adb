#include "peers/turn_server.h"

namespace qr::testpeer {

namespace {

Result<TurnServer> startWith(std::vector<std::string> args, Clock::duration timeout) {
    auto proc = PeerProcess::start(turnServerCommand(std::move(args)), "turnserver");
    if (!proc) return Error::wrap("start TURN server", proc.error());
    auto ready = (*proc)->waitForType("ready", timeout);
    if (!ready) return Error::wrap("start TURN server", ready.error());
    TurnServer t;
    t.process = std::move(*proc);
    t.port = ready->value("port", 0);
    t.username = ready->value("username", "");
    t.credential = ready->value("credential", "");
    t.urls = ready->value("urls", Json::array());
    t.iceServers = ready->value("iceServers", Json::array());
    return t;
}

}  // namespace

Result<TurnServer> TurnServer::start(Clock::duration timeout) { return startWith({}, timeout); }

Result<TurnServer> TurnServer::startWithAuthSecret(const std::string& secretFile,
                                                   Clock::duration timeout) {
    return startWith({"--auth-secret-file", secretFile}, timeout);
}

Error TurnServer::waitForAllocation(Clock::duration timeout, const std::string& user) {
    auto line = process->waitFor(
        [&](const Json& j) {
            return j.value("type", "") == "allocation" &&
                   (user.empty() || (j.contains("user") && j["user"].is_string() &&
                                     j["user"].get<std::string>() == user));
        },
        timeout, user.empty() ? "an allocation" : "an allocation of " + user);
    return line ? Error() : line.error();
}

Result<std::string> TurnServer::waitForAllocatedUser(Clock::duration timeout) {
    auto line = process->waitForType("allocation", timeout);
    if (!line) return line.error();
    if (!line->contains("user") || !(*line)["user"].is_string())
        return Error("allocation without a user: " + line->dump());
    return (*line)["user"].get<std::string>();
}

Result<Json> tryAllocation(int port, const std::string& username, const std::string& credential,
                           Clock::duration timeout) {
    auto proc = PeerProcess::start({"/usr/bin/python3", peersDir() + "/turn_allocate.py",
                                    "127.0.0.1", std::to_string(port), username, credential},
                                   "turn_allocate");
    if (!proc) return proc.error();
    return (*proc)->waitForType("allocate", timeout);
}

}  // namespace qr::testpeer
