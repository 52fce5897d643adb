// A TURN relay for the tests: Debian's coturn on 127.0.0.1, started through
// turn_server.py on a free port with one static long-term user and
// --allow-loopback-peers. It stops when the TurnServer is destroyed.
#pragma once

#include <memory>
#include <string>

#include "peers/peer_process.h"

namespace qr::testpeer {

struct TurnServer {
    std::unique_ptr<PeerProcess> process;
    int port = 0;
    std::string username;
    std::string credential;
    // [{"urls":["turn:127.0.0.1:P?transport=udp","turn:127.0.0.1:P?transport=tcp"],
    //   "username":…,"credential":…}], the RTCIceServer form.
    Json iceServers;

    // Blocks until the server answers STUN on its port, or fails.
    static Result<TurnServer> start(Clock::duration timeout = std::chrono::seconds(20));

    // Waits for the server to report a successful allocation of a client.
    Error waitForAllocation(Clock::duration timeout);
};

}  // namespace qr::testpeer
