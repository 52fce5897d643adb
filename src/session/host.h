// What a peer session needs of the agent that owns it: the signaling
// connection, and the current connection, stop signal and display index,
// which the agent keeps under its one lock.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/stop_signal.h"
#include "rtc/peer_connection.h"
#include "signal/msg.h"

namespace qr::session {

// Every call may come from any thread; none calls back into the session.
class PeerHost {
  public:
    virtual ~PeerHost() = default;
    // Writes one signaling message; messages never interleave.
    virtual Error send(const signal::Msg& m) = 0;
    // Makes `pc` the current connection and returns the current stop
    // signal, both in one step under the host's lock.
    virtual StopPtr adoptPC(rtc::PeerConnectionPtr pc) = 0;
    // The display index as stored (unchecked).
    virtual int64_t curDisplay() = 0;
    virtual void storeDisplay(int64_t n) = 0;
};

}  // namespace qr::session
