// The agent: the frozen configuration, the signaling client, the viewer's
// slot, and the viewer's peer session with its admission.
//
// Threads: run() and the flow it dispatches (onPeerJoined, onAnswer,
// onCandidate, teardownPC) run on the signaling loop's thread; startPeer
// also runs on consent tasks. send() is safe from any thread. The parts
// have their own locks (signaling_client.h, viewer_slot.h); the agent adds
// none.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agent/config.h"
#include "agent/ice_list.h"
#include "agent/signaling_client.h"
#include "agent/viewer_slot.h"
#include "base/error.h"
#include "base/stop_signal.h"
#include "consent/admission.h"
#include "net/websocket.h"
#include "rtc/peer_connection.h"
#include "session/peer_session.h"
#include "signal/msg.h"
#include "statuswin/status_win.h"

namespace qr::agent {

class Agent final : private consent::AdmissionHost {
  public:
    // `win` is the status feed (none on this platform); `dial` opens the
    // signaling connection (empty: net::dialWebSocket); `fetchIce` fetches
    // the ICE servers again when short-lived TURN credentials of the
    // configured list run out (empty: signal::fetchICE of the server).
    explicit Agent(AgentConfig config, statuswin::StatusWinPtr win = {}, Dialer dial = {},
                   IceList::Fetch fetchIce = {});
    // Ends the consent tasks, then the peer connection and its loops.
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    const AgentConfig& config() const { return config_; }

    // Makes the viewer's peer session and its admission from the
    // configuration; `asker` shows the consent prompt (none: a
    // consent::DesktopAsker). Called once, before the first run(); without it
    // a viewer's arrival does nothing.
    void makePeerSession(session::Deps deps, std::shared_ptr<consent::Asker> asker = {});

    // One signaling session: dial, register, read and dispatch until the
    // connection fails or the server reports an error. Always returns an error.
    Error run();
    // Writes one message on the current signaling connection.
    Error send(const signal::Msg& m) override { return signaling_.send(m); }

    // A viewer wants to connect: admitted at once or after a yes.
    void onPeerJoined();
    // Tears down any connection, then creates, offers and installs a new
    // one (on the caller's thread). Returns the layer's first error or the
    // send's result.
    Error startPeer() override;
    // The viewer's answer and candidates (raw payload JSON).
    void onAnswer(const std::string& payload);
    void onCandidate(const std::string& payload);
    // Ends the current peer connection: raises and renews the stop signal,
    // closes the connection, abandons a partly received file, lets go of
    // held keys.
    void teardownPC();

    // Switches to display n when it exists (the input channel's "display").
    void setDisplay(int64_t n);

    SignalingClient& signaling() { return signaling_; }
    ViewerSlot& viewer() { return viewer_; }
    // Shorthands for the viewer slot's.
    StopPtr currentStop() { return viewer_.currentStop(); }
    rtc::PeerConnectionPtr currentPC() { return viewer_.currentPC(); }
    int64_t curDisplay() { return viewer_.curDisplay(); }

    // The local user has said yes to a prompt (kept for the process).
    bool consented() const { return consented_.load(); }
    // None before makePeerSession().
    consent::Admission* admission() { return admission_.get(); }

  private:
    // The admission's state posts go to the status feed.
    void postState(std::string_view state) override;
    Error readLoop(net::WebSocket& conn);
    signal::Msg registration() const;

    const AgentConfig config_;
    const statuswin::StatusWinPtr win_;
    std::atomic<bool> consented_{false};
    SignalingClient signaling_;
    ViewerSlot viewer_;
    IceList ice_;
    std::shared_ptr<session::PeerSession> peer_;
    std::shared_ptr<consent::Asker> asker_;  // the admission's, outlives it
    std::unique_ptr<consent::Admission> admission_;
};

}  // namespace qr::agent
