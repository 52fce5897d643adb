#include "xvfb.h"

#include <csignal>

#ifndef QR_X_HELPER
#error QR_X_HELPER must name the desktop helper executable
#endif

namespace qr::testing {

using namespace std::chrono_literals;

bool Xvfb::start(const Options& options) {
    options_ = options;
    return launch("");
}

bool Xvfb::restart() { return !name_.empty() && launch(name_); }

bool Xvfb::launch(const std::string& number) {
    std::vector<std::string> argv;
    if (options_.ownIpcNamespace) argv = {"unshare", "-i", "--"};
    argv.push_back("Xvfb");
    if (!number.empty()) argv.push_back(number);
    for (std::string a : {"-displayfd", "3", "-screen", "0"}) argv.push_back(a);
    argv.push_back(options_.screen);
    for (std::string a : {"-nolisten", "tcp", "-noreset"}) argv.push_back(a);
    argv.insert(argv.end(), options_.extraArgs.begin(), options_.extraArgs.end());
    Subprocess::Options po;
    po.extraPipeFd = 3;
    if (!proc_.start(argv, po)) return false;
    // The server writes its display number once it accepts connections.
    auto line = proc_.readExtraLine(20s);
    if (!line || line->empty()) {
        proc_.kill(SIGKILL);
        return false;
    }
    name_ = ":" + *line;
    return true;
}

void Xvfb::kill() { proc_.kill(SIGKILL); }

bool DesktopHelper::start(const std::string& display) {
    Subprocess::Options po;
    po.pipeStdin = true;
    po.pipeStdout = true;
    po.quietStderr = false;
    if (!proc_.start({QR_X_HELPER, display}, po)) return false;
    auto line = proc_.readLine(20s);
    return line && *line == "ready";
}

std::string DesktopHelper::command(const std::string& line) {
    if (!proc_.write(line + "\n")) return "helper gone";
    auto reply = proc_.readLine(60s);
    if (!reply) return "no reply from helper";
    return *reply == "ok" ? "" : *reply;
}

void DesktopHelper::stop() {
    proc_.closeStdin();
    if (!proc_.wait(10s)) proc_.kill(SIGKILL);
}

}  // namespace qr::testing
