// The desktop portal's dialog on a headless GNOME desktop (a 1280x800
// primary monitor), answered the way a user would: by looking at the screen
// and clicking, through a session on mutter's own remote desktop, which
// asks nothing. Knows the two dialogs of GNOME 43's portal: the screen
// cast's chooser (a monitor to pick or picked, "Remember this selection"
// where the permission is kept) and the remote desktop's (the monitor
// picked, "Allow remote interaction" off).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "capture/mutter_session.h"

namespace qr::testing {

class PortalDialog {
  public:
    enum class Answer { Share, Cancel };

    // Opens the mutter session on the desktop's bus and PipeWire.
    PortalDialog(const std::string& busAddress, const std::string& pipewireSocket);
    // Why the session did not start ("" when it did).
    const std::string& why() const { return why_; }

    // Waits for a dialog to show, answers it (allowing remote interaction
    // first where it asks), and waits until it is gone; "" on success,
    // otherwise what did not happen.
    std::string answer(Answer a, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // The same on a thread of its own; result() joins it and gives its outcome.
    void answerLater(Answer a);
    std::string result();
    // Whether a dialog is on screen now, or in `f` (a frame of the screen).
    bool showing();
    static bool shows(const qr::capture::Frame& f);

  private:
    bool waitFor(bool (*pixels)(const qr::capture::Frame&), std::chrono::milliseconds timeout);
    void click(double x, double y);

    std::shared_ptr<qr::capture::MutterSession> session_;
    std::string why_, result_;
    std::jthread later_;
};

}  // namespace qr::testing
