#include "support/dialog.h"

#include <optional>

#include "support/child.h"

namespace qr::testsupport {

bool xdotool(const std::string& display, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {"xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child::Options o;
    o.searchPath = true;
    o.env["DISPLAY"] = display;
    // Without a window manager it warns about the focus on every key.
    o.err = Stream::Null;
    o.out = Stream::Null;
    Child child(argv, o);
    if (!child.started()) return false;
    const std::optional<int> status = child.wait(timeout);
    if (!status) child.kill();
    return status == 0;
}

bool answerDialog(const std::string& display, const std::string& title,
                  const std::vector<std::string>& keys, std::chrono::milliseconds timeout) {
    if (!xdotool(display,
                 {"search", "--sync", "--onlyvisible", "--name", "^" + title + "$", "windowfocus",
                  "--sync"},
                 timeout)) {
        return false;
    }
    if (keys.empty()) return true;
    std::vector<std::string> args = {"key"};
    args.insert(args.end(), keys.begin(), keys.end());
    return xdotool(display, args, timeout);
}

}  // namespace qr::testsupport
