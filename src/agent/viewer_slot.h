// The viewer's slot in the agent: the current peer connection with its stop
// signal, and the display index being captured.
//
// Locking: `connMutex_` guards `pc_` and `stop_`, which change together (a
// connection is adopted with the signal current at that moment, and a
// teardown takes the connection and renews the signal in one step, so a
// connection's loops always hold a signal that its teardown raises). It is
// held only for those reads and writes, never while calling into the WebRTC
// layer. The display index is an atomic of its own: a capture loop reading
// it never waits for anything.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/stop_signal.h"
#include "rtc/peer_connection.h"
#include "session/host.h"

namespace qr::agent {

class ViewerSlot final : public session::ViewerState {
  public:
    explicit ViewerSlot(int64_t display = 0) : display_(display) {}
    ViewerSlot(const ViewerSlot&) = delete;
    ViewerSlot& operator=(const ViewerSlot&) = delete;

    // session::ViewerState
    StopPtr adoptPC(rtc::PeerConnectionPtr pc) override;
    int64_t curDisplay() override { return display_.load(std::memory_order_relaxed); }
    void storeDisplay(int64_t n) override { display_.store(n, std::memory_order_relaxed); }

    rtc::PeerConnectionPtr currentPC();
    StopPtr currentStop();

    // Installs a fresh stop signal without raising the one it replaces (a
    // new signaling session; the last teardown has raised it).
    void renewStop();

    // Takes the connection out (leaving none) and, when a stop signal
    // exists, raises it and installs a fresh one. Returns the connection
    // for the caller to close.
    rtc::PeerConnectionPtr takeForTeardown();

  private:
    std::mutex connMutex_;  // guards pc_ and stop_
    rtc::PeerConnectionPtr pc_;
    StopPtr stop_;
    std::atomic<int64_t> display_;
};

}  // namespace qr::agent
