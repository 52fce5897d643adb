// Start-up: from the command line to the session loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/options.h"
#include "base/error.h"
#include "capture/desktop_grabber.h"
#include "capture/grabber.h"

namespace qr::agent {

// What start-up needs of the platform, passed in so tests can replace it.
struct Platform {
    std::function<Error()> installService;
    std::function<Error()> uninstallService;
    std::function<void(const std::string&)> showAccessCode;
    // The machine's host name, empty if it cannot be read.
    std::function<std::string()> hostname;
    std::function<Result<std::vector<rtc::IceServer>>(const std::string& server)> fetchICE;
    // The desktop's screen grabber (X11, or on Wayland mutter's screen cast
    // in hosting mode or the screenshot portal).
    std::function<std::shared_ptr<capture::Grabber>(capture::AgentMode)> makeGrabber;
    // The ffmpeg program to run for the option's value, and whether it runs.
    std::function<std::string(const std::string&)> resolveFFmpeg;
    std::function<bool(const std::string&)> ffmpegAvailable;
    // Whether the in-process H.264 encoder can be created.
    std::function<bool()> inProcessEncoder;
    // Pause between sessions.
    std::function<void()> sleepBetweenSessions;
};

// The platform of this build.
Platform defaultPlatform();

// What the decisions of start-up come to.
struct Prepared {
    // >= 0: the program ends here with this status (the service options).
    int exitStatus = -1;
    AgentConfig config;
    std::shared_ptr<capture::Grabber> grabber;
};

// The decisions before the agent is made (steps 2 to 11): service options,
// identity, ICE servers, displays, codec, consent mode, capabilities, and
// the capture settings.
Prepared prepare(const Options& o, Platform& p);

// Whether the server base URL is plain http (or ws) to a host other than
// loopback (localhost, 127.0.0.0/8, ::1): the register message, with the
// device password, would cross the network in clear.
bool sendsInClear(const std::string& server);

// The banner for the local user, as printed on standard output.
std::string banner(const AgentConfig& c, const Options& o, const Platform& p);

// The session loop: run, log, sleep 3 s, again; `rounds` < 0 means for ever.
void sessionLoop(Agent& a, Platform& p, int rounds = -1);

// The whole program.
int main(int argc, char** argv);

}  // namespace qr::agent
