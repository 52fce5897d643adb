// The composition root: the one place where the agent's parts are made and
// wired together, and where they are owned until the program ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/options.h"
#include "agent/startup.h"
#include "capture/grabber.h"
#include "files/file_xfer.h"
#include "session/host.h"
#include "session/peer_session.h"
#include "shell/runner.h"
#include "statuswin/status_win.h"

namespace qr::agent {

// What the agent owns for the whole process beside its record.
struct Services {
    std::shared_ptr<capture::Grabber> grabber;
    // The file transfer state (uploads and pulls).
    std::shared_ptr<files::FileXfer> fx;
    // The shell runner with its audit file.
    std::shared_ptr<shell::ShellRunner> shell;
    // The status window feed: none on this platform.
    statuswin::StatusWinPtr win;
};

// The file transfer state from options `recv-dir` and `pull-dir`, the
// shell runner in the state directory (step 12).
Services makeServices(const Options& o, std::shared_ptr<capture::Grabber> grabber);

// What every peer session of the agent is built from: this desktop's
// injector and clipboard, the WebRTC factory, the services, and the H.264
// loops reading the display from `viewer`.
session::Deps peerDeps(const AgentConfig& c, const Services& s, session::ViewerState& viewer);

// The running program. Members go in reverse order: the signaling loop's
// thread is joined first, then the access-code thread, then the agent (its
// consent tasks and peer connection), then the services.
class Program {
  public:
    Program(Prepared prepared, const Options& o);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    Agent& agent() { return *agent_; }

    // Presents the access code beyond the banner on a thread of its own
    // (one-off mode), and posts "waiting" to the status feed.
    void showAccessCode(const std::function<void(const std::string&)>& show);

    // Runs the session loop on the signaling thread and waits for it;
    // `rounds` < 0: for ever.
    void runSessions(Platform& p, int rounds = -1);

  private:
    Services services_;
    std::unique_ptr<Agent> agent_;
    std::jthread accessCode_;
    std::jthread signaling_;
};

}  // namespace qr::agent
