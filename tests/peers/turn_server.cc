#include "peers/turn_server.h"

namespace qr::testpeer {

Result<TurnServer> TurnServer::start(Clock::duration timeout) {
    auto proc = PeerProcess::start(turnServerCommand(), "turnserver");
    if (!proc) return Error::wrap("start TURN server", proc.error());
    auto ready = (*proc)->waitForType("ready", timeout);
    if (!ready) return Error::wrap("start TURN server", ready.error());
    TurnServer t;
    t.process = std::move(*proc);
    t.port = ready->value("port", 0);
    t.username = ready->value("username", "");
    t.credential = ready->value("credential", "");
    t.iceServers = ready->value("iceServers", Json::array());
    return t;
}

Error TurnServer::waitForAllocation(Clock::duration timeout) {
    auto line = process->waitForType("allocation", timeout);
    return line ? Error() : line.error();
}

}  // namespace qr::testpeer
