// A real network path with a bandwidth limit and a delay between this
// process and a peer program: the peer runs in a network namespace of its
// own ("ip netns exec"), joined to ours by two tap devices and a Debian vde2
// wire (vde_switch on each tap, wirefilter between them adding the delay),
// with the kernel's token-bucket shaper (tc tbf) on each tap's way out, so
// both directions carry at most `rateKbit` and hold at most `queueMs` of
// packets at that rate (more is dropped, as a home router does).
//
//   auto path = ShapedPath::start({2000, 20});            // 2 Mbit/s, 40 ms round trip
//   auto peer = PeerProcess::start(path->inPeer(chromiumPeerCommand()), options);
//
// The shaper on our way out sits on our own side of the wire, so a sender
// that overfills its queue finds its sends refused (the socket's buffer,
// holding what waits in the queue, fills first) rather than lost further on.
//
// Our side of the wire is `hostAddress`, the peer's `peerAddress` (a /30 of
// 10.0.0.0/8 drawn from our pid and a counter); ICE finds the pair on its
// own. Needs root inside a private network namespace (`unshare -n`, as the
// tests run); the peer's namespace is named after our pid and removed, with
// the taps and the vde processes, on destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace qr::testpeer {

class ShapedPath {
  public:
    struct Options {
        int64_t rateKbit = 2000;  // each direction; 0: no limit
        int oneWayDelayMs = 20;   // each direction, so the round trip is twice this
        int queueMs = 500;        // the shaper's queue, at the rate
    };

    static Result<std::unique_ptr<ShapedPath>> start(const Options& options);
    ~ShapedPath();
    ShapedPath(const ShapedPath&) = delete;
    ShapedPath& operator=(const ShapedPath&) = delete;

    // `argv` run inside the peer's namespace.
    std::vector<std::string> inPeer(std::vector<std::string> argv) const;

    // What the shaper on our way out has let through and dropped so far.
    struct Counters {
        uint64_t bytesSent = 0;
        uint64_t packetsSent = 0;
        uint64_t dropped = 0;
    };
    Counters outbound() const;

    const std::string& hostAddress() const { return host_; }
    const std::string& peerAddress() const { return peer_; }
    const std::string& nameSpace() const { return ns_; }
    const Options& options() const { return options_; }

  private:
    ShapedPath() = default;
    Error setUp();

    Options options_;
    std::unique_ptr<testsupport::TempDir> dir_;  // the switches' sockets
    std::string ns_, hostTap_, peerTap_, host_, peer_;
    bool nsMade_ = false;
    std::vector<std::unique_ptr<testsupport::Child>> daemons_;  // switches, then the wire
};

// Runs argv (looked up on PATH) to its end; an error naming it and its
// output when it fails.
Error runCommand(const std::vector<std::string>& argv);

}  // namespace qr::testpeer
