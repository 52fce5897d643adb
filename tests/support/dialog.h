// Answering a desktop dialog (the consent question's zenity window) the way a
// user would: xdotool waits for the window, focuses it and types keys.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace qr::testsupport {

// Runs xdotool with `args` on the X display `display` (":99"); true when it
// exited with 0 within `timeout` (it is killed after that).
bool xdotool(const std::string& display, const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Waits for the window titled exactly `title` to show and focuses it, then
// types `keys` into whatever has the focus (a key sent to the dialog's window
// itself would fail once the dialog closes on the press); with no keys it
// only waits. False when any step failed or outlasted `timeout`.
bool answerDialog(const std::string& display, const std::string& title,
                  const std::vector<std::string>& keys,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace qr::testsupport
