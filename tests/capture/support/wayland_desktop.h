// The Wayland side of the capture tests: a private session bus, the fake
// portal on it, and Debian's Weston (headless, or nested in an Xvfb for
// several outputs), each a child process that its destructor ends.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace qr::testing {

using testsupport::TempDir;

// dbus-daemon --session on a socket of its own.
class SessionBus {
  public:
    bool start();
    const std::string& address() const { return address_; }

  private:
    std::unique_ptr<testsupport::Child> proc_;
    std::string address_;
};

class FakePortal {
  public:
    // mode: "ok", "cancel" or "silent" (see fake_portal.cc).
    bool start(const std::string& busAddress, const std::string& dir, int width, int height,
               unsigned seed, const std::string& mode = "ok");
    // The next "request ..." line the portal printed.
    std::optional<std::string> nextRequest(
        std::chrono::milliseconds timeout = std::chrono::seconds(20));

  private:
    std::unique_ptr<testsupport::Child> proc_;
};

class Weston {
  public:
    // Starts weston with the given backend arguments and waits until its
    // socket serves `outputs` outputs. xDisplay: for the x11 backend.
    bool start(const std::vector<std::string>& backendArgs, size_t outputs,
               const std::string& xDisplay = "");
    // The socket's absolute path (what WAYLAND_DISPLAY may hold).
    std::string socket() const { return runtime_.path() + "/wl-test"; }
    const std::string& log() const { return logPath_; }

  private:
    TempDir runtime_{"qr-capture"};
    std::string logPath_;
    std::unique_ptr<testsupport::Child> proc_;
};

}  // namespace qr::testing
