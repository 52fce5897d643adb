#include "wayland_desktop.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "capture/wayland_outputs.h"

#ifndef QR_FAKE_PORTAL
#error QR_FAKE_PORTAL must name the fake portal executable
#endif

namespace qr::testing {

using namespace std::chrono_literals;

bool SessionBus::start() {
    testsupport::Child::Options po;
    po.searchPath = true;
    po.err = testsupport::Stream::Null;
    proc_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1",
                                 "--address=unix:tmpdir=/tmp"},
        po);
    auto line = proc_->readLine(testsupport::Output::Out, 20s);
    if (!line || line->empty()) return false;
    address_ = *line;
    return true;
}

bool FakePortal::start(const std::string& busAddress, const std::string& dir, int width, int height,
                       unsigned seed, const std::string& mode) {
    testsupport::Child::Options po;
    po.in = testsupport::Stream::Pipe;
    proc_ = std::make_unique<testsupport::Child>(
        std::vector<std::string>{QR_FAKE_PORTAL, busAddress, dir, std::to_string(width),
                                 std::to_string(height), std::to_string(seed), mode},
        po);
    auto line = proc_->readLine(testsupport::Output::Out, 20s);
    return line && *line == "ready";
}

std::optional<std::string> FakePortal::nextRequest(std::chrono::milliseconds timeout) {
    if (!proc_) return std::nullopt;
    return proc_->readLine(testsupport::Output::Out, timeout);
}

bool Weston::start(const std::vector<std::string>& backendArgs, size_t outputs,
                   const std::string& xDisplay) {
    logPath_ = runtime_.path() + "/weston.log";
    std::vector<std::string> argv = {"env", "XDG_RUNTIME_DIR=" + runtime_.path()};
    if (!xDisplay.empty()) argv.push_back("DISPLAY=" + xDisplay);
    for (std::string a : {"weston", "--socket=wl-test", "--idle-time=0", "--no-config"})
        argv.push_back(a);
    argv.push_back("--log=" + logPath_);
    argv.insert(argv.end(), backendArgs.begin(), backendArgs.end());
    testsupport::Child::Options po;
    po.searchPath = true;
    po.out = testsupport::Stream::Inherit;
    po.err = testsupport::Stream::Null;
    proc_ = std::make_unique<testsupport::Child>(argv, po);
    if (!proc_->started()) return false;
    // Weston tells nobody when it is ready: connect until its outputs show,
    // within a deadline.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto got = capture::waylandOutputs(socket());
        if (got && got->size() == outputs) return true;
        if (proc_->wait(10ms)) return false;  // weston gave up
    }
    return false;
}

}  // namespace qr::testing
