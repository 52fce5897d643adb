#include "consent/ask.h"

#include <optional>

#include "proc/child.h"

namespace qr::consent {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::vector<std::string> askArgs(const std::string& title, const std::string& message,
                                 std::chrono::milliseconds timeout) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(timeout);
    // "--name=value" forms keep a value that starts with '-' from being read
    // as an option; without --no-markup a '<' or '&' in the message would be
    // taken for Pango markup and could hide the text.
    return {
        "--question",        "--title=" + title,
        "--text=" + message, "--no-markup",
        "--ok-label=是",     "--cancel-label=否",
        "--default-cancel",  "--timeout=" + std::to_string(seconds.count()),
    };
}

bool Ask(const std::string& title, const std::string& message, std::chrono::milliseconds timeout,
         const AskOptions& options) {
    if (timeout <= std::chrono::milliseconds::zero()) return false;
    const Clock::time_point deadline = Clock::now() + timeout + kAskGrace;

    proc::Spec launch;
    launch.program = options.program;
    launch.args = askArgs(title, message, timeout);
    launch.env = options.env;
    // Its own group, so that the kill at the deadline also reaches whatever
    // a stand-in dialog program has started, and nothing outlives the call.
    launch.group = proc::Group::Own;
    launch.reapKillsGroup = true;

    proc::Spawned started = proc::spawn(launch);
    if (!started) return false;
    proc::Child& dialog = started.child;

    std::optional<proc::ExitStatus> status = dialog.waitUntil(deadline);
    if (!status) {
        dialog.kill();
        dialog.wait();
        return false;
    }
    return status->exited() && status->code == 0;
}

}  // namespace qr::consent
