// What a peer session needs of the agent that owns it, as two small
// interfaces: the signaling connection to write to, and the viewer's state
// (the current connection, its stop signal, the display index).
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/stop_signal.h"
#include "capture/display_source.h"
#include "rtc/peer_connection.h"
#include "signal/msg.h"

namespace qr::session {

// Every call may come from any thread; none calls back into the session.
class SignalSender {
  public:
    virtual ~SignalSender() = default;
    // Writes one signaling message; messages never interleave.
    virtual Error send(const signal::Msg& m) = 0;
    // Queues one message for writing and returns at once; messages posted
    // go out in order, and their results are dropped.
    virtual void post(signal::Msg m) = 0;
};

// Every call may come from any thread, returns without waiting on the
// network, and never calls back into the session.
// It is the display source of the capture loops.
class ViewerState : public capture::DisplaySource {
  public:
    // Makes `pc` the current connection and returns the current stop
    // signal, both in one step.
    virtual StopPtr adoptPC(rtc::PeerConnectionPtr pc) = 0;
    virtual void storeDisplay(int64_t n) = 0;
};

}  // namespace qr::session
