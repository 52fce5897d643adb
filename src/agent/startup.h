// Start-up: from the command line to the session loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent.h"
#include "agent/options.h"
#include "base/error.h"

namespace qr::agent {

// What start-up needs of the platform and of the subsystems that join later,
// passed in so tests can replace them.
struct Platform {
    std::function<Error()> installService;
    std::function<Error()> uninstallService;
    std::function<void(const std::string&)> showAccessCode;
    // The machine's host name, empty if it cannot be read.
    std::function<std::string()> hostname;
    std::function<Result<std::vector<rtc::IceServer>>(const std::string& server)> fetchICE;
    // The desktop's screen grabber (X11, or the portal on Wayland).
    std::function<std::shared_ptr<capture::Grabber>()> makeGrabber;
    // The ffmpeg program to run for the option's value, and whether it runs.
    std::function<std::string(const std::string&)> resolveFFmpeg;
    std::function<bool(const std::string&)> ffmpegAvailable;
    // Whether the in-process H.264 encoder can be created.
    std::function<bool()> inProcessEncoder;
    // Creates the subsystems owned by the agent (file transfer state, shell
    // runner) and wires them into the record.
    std::function<void(Agent&, const Options&)> createServices;
    // What the viewer's peer session is built from (the agent's values are
    // filled by then); empty: no peer session, viewers are ignored.
    std::function<session::Deps(Agent&)> peerDeps;
    // Pause between sessions.
    std::function<void()> sleepBetweenSessions;
};

// The platform of this build.
Platform defaultPlatform();

// Everything before the session loop (steps 2 to 15): service options,
// identity, ICE servers, displays, codec, consent, capabilities, services,
// the record, the banner. Returns an exit status when the program must end
// here (service options), or -1 to go on with the session loop.
int prepare(const Options& o, Agent& a, Platform& p);

// Whether the server base URL is plain http (or ws) to a host other than
// loopback (localhost, 127.0.0.0/8, ::1): the register message, with the
// device password, would cross the network in clear.
bool sendsInClear(const std::string& server);

// The banner for the local user, as printed on standard output.
std::string banner(const Agent& a, const Options& o, const Platform& p);

// The session loop: run, log, sleep 3 s, again; `rounds` < 0 means for ever.
void sessionLoop(Agent& a, Platform& p, int rounds = -1);

// The whole program.
int main(int argc, char** argv);

}  // namespace qr::agent
