#include "support/xvfb.h"

#include <unistd.h>

#include <atomic>

#ifndef QR_X_HELPER
#error QR_X_HELPER must name the desktop helper executable
#endif

namespace qr::testsupport {

using namespace std::chrono_literals;

bool Xvfb::start(const Options& options) {
    options_ = options;
    return launch("");
}

bool Xvfb::startOn(const std::string& display, const Options& options) {
    options_ = options;
    return launch(display);
}

bool Xvfb::startHigh(const Options& options) {
    static std::atomic<int> next{0};
    for (int i = 0; i < 50; ++i) {
        int n = 3000 + (static_cast<int>(::getpid()) * 13 + next++) % 20000;
        if (startOn(":" + std::to_string(n), options)) return true;
    }
    return false;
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
    Child::Options po;
    po.searchPath = true;
    po.out = Stream::Inherit;
    po.err = Stream::Null;
    po.extraFd = 3;
    proc_ = std::make_unique<Child>(argv, po);
    if (!proc_->started()) return false;
    // The server writes its display number once it accepts connections.
    auto line = proc_->readLine(Output::Extra, 20s);
    if (!line || line->empty()) {
        proc_->kill();
        return false;
    }
    name_ = ":" + *line;
    return true;
}

void Xvfb::kill() {
    if (proc_) proc_->kill();
}

bool DesktopHelper::start(const std::string& display) {
    Child::Options po;
    po.in = Stream::Pipe;
    proc_ = std::make_unique<Child>(std::vector<std::string>{QR_X_HELPER, display}, po);
    auto line = proc_->readLine(Output::Out, 20s);
    return line && *line == "ready";
}

std::string DesktopHelper::command(const std::string& line) {
    if (!proc_ || !proc_->write(line + "\n")) return "helper gone";
    auto reply = proc_->readLine(Output::Out, 60s);
    if (!reply) return "no reply from helper";
    return *reply == "ok" ? "" : *reply;
}

void DesktopHelper::stop() {
    if (!proc_) return;
    proc_->closeInput();
    if (!proc_->wait(10s)) proc_->kill();
}

}  // namespace qr::testsupport
