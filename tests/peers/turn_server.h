// A TURN relay for the tests: Debian's coturn on 127.0.0.1, started through
// turn_server.py on a free port with --allow-loopback-peers and either one
// static long-term user or a shared secret for short-lived credentials. It
// stops when the TurnServer is destroyed.
#pragma once

#include <memory>
#include <string>

#include "peers/peer_process.h"

namespace qr::testpeer {

struct TurnServer {
    std::unique_ptr<PeerProcess> process;
    int port = 0;
    std::string username;  // static user only
    std::string credential;
    // ["turn:127.0.0.1:P?transport=udp","turn:127.0.0.1:P?transport=tcp"]
    Json urls;
    // [{"urls":["turn:127.0.0.1:P?transport=udp","turn:127.0.0.1:P?transport=tcp"],
    //   "username":…,"credential":…}], the RTCIceServer form.
    Json iceServers;

    // Blocks until the server answers STUN on its port, or fails.
    static Result<TurnServer> start(Clock::duration timeout = std::chrono::seconds(20));
    // The same with no static user: coturn takes short-lived credentials
    // made with the secret in `secretFile` (use-auth-secret), and
    // iceServers carries the URLs alone.
    static Result<TurnServer> startWithAuthSecret(
        const std::string& secretFile, Clock::duration timeout = std::chrono::seconds(20));

    // Waits for the server to report a successful allocation of a client;
    // with `user`, of a client that authenticated as that user.
    Error waitForAllocation(Clock::duration timeout, const std::string& user = {});
    // Waits for the next successful allocation and returns the user name it
    // was made with.
    Result<std::string> waitForAllocatedUser(Clock::duration timeout);
};

// One UDP allocation at 127.0.0.1:port as `username` (turn_allocate.py):
// its {"type":"allocate","allocated":…} line, with "code" and "reason" of
// the server's refusal when it is false.
Result<Json> tryAllocation(int port, const std::string& username, const std::string& credential,
                           Clock::duration timeout = std::chrono::seconds(30));

}  // namespace qr::testpeer
