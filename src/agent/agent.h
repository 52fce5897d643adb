// The one agent record and its operations.
//
// Start-up fills the record and then calls run() for ever. Locking: `mu`
// guards ws, pc, stop and display and is held only for short reads and
// writes of them, and by send() for the whole write of one message; it is
// never held while calling into the WebRTC layer or while another lock is
// taken. Every other field is written before the first session and only read
// afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/stop_signal.h"
#include "capture/grabber.h"
#include "capture/scale.h"
#include "consent/admission.h"
#include "files/file_xfer.h"
#include "net/websocket.h"
#include "rtc/peer_connection.h"
#include "session/host.h"
#include "session/peer_session.h"
#include "shell/runner.h"
#include "signal/msg.h"
#include "statuswin/status_win.h"

namespace qr::agent {

// Opens the signaling connection; the real one is net::dialWebSocket.
using Dialer = std::function<Result<std::shared_ptr<net::WebSocket>>(const std::string& url)>;

class Agent final : public session::PeerHost {
  public:
    Agent() = default;
    // Ends the peer connection (and so its loops) before the parts go.
    ~Agent() override;
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // --- values fixed by start-up ---
    std::string serverBase;
    std::string session;
    std::string password;
    std::string name;
    bool hosting = false;
    std::string totpSecret;
    std::vector<rtc::IceServer> ice;
    std::shared_ptr<capture::Grabber> grabber;
    std::string codec = "jpeg";
    std::string h264Backend;
    std::string ffmpegBin;
    std::string ffmpegEncoder;
    std::string consentMode;
    bool allowControl = false;
    bool allowClipboard = false;
    bool allowFiles = false;
    bool allowShell = false;
    // The file transfer state (uploads and pulls); made at every start.
    std::shared_ptr<files::FileXfer> fx;
    // The shell runner with its audit file; made at every start.
    std::shared_ptr<shell::ShellRunner> shell;
    std::atomic<bool> consented{false};
    statuswin::StatusWinPtr win;
    std::string recordDir;
    int64_t frameGap = 125'000'000;
    int64_t fps = 8;
    int64_t quality = 55;
    int64_t maxWidth = capture::kDefaultMaxWidth;
    Dialer dial;
    // Presents the access code beyond the banner (one-off mode).
    std::jthread accessCodeTask;
    // The viewer's peer connection with its channels and loops, and the
    // admission of viewers; made by start-up from the values above
    // (makePeerSession). Without them a viewer's arrival does nothing.
    std::shared_ptr<session::PeerSession> peer;
    std::unique_ptr<consent::Admission> admission;

    // --- guarded by mu ---
    std::mutex mu;
    std::shared_ptr<net::WebSocket> ws;
    rtc::PeerConnectionPtr pc;
    StopPtr stop;
    int64_t display = 0;

    // One signaling session: dial, register, read and dispatch until the
    // connection fails or the server reports an error. Always returns an error.
    Error run();

    // Writes one message on the current connection, holding mu throughout.
    Error send(const signal::Msg& m) override;

    // A viewer wants to connect: admitted at once or after a yes.
    void onPeerJoined();
    // Tears down any connection, then creates, offers and installs a new
    // one (on the caller's thread). Returns the layer's first error or the
    // send's result.
    Error startPeer();
    // The viewer's answer and candidates (raw payload JSON).
    void onAnswer(const std::string& payload);
    void onCandidate(const std::string& payload);
    // Ends the current peer connection: raises and renews the stop signal,
    // closes the connection, abandons a partly received file.
    void teardownPC();

    // The current stop signal and peer connection, read under mu.
    StopPtr currentStop();
    rtc::PeerConnectionPtr currentPC();

    // The display index as stored, under mu (not checked against the count).
    int64_t curDisplay() override;
    // Switches to display n when it exists (the input channel's "display").
    void setDisplay(int64_t n);

    // Makes `peer` and `admission` from the values above; `ask` shows the
    // consent prompt (empty: consent::Ask on our desktop).
    void makePeerSession(session::Deps deps, consent::AskFn ask = {});

    // session::PeerHost
    StopPtr adoptPC(rtc::PeerConnectionPtr p) override;
    void storeDisplay(int64_t n) override;

  private:
    Error readLoop(net::WebSocket& conn);
};

}  // namespace qr::agent
