// A real X server for tests and benchmarks: Xvfb on a display number it
// picks itself (-displayfd), and the desktop helper that lays out RandR
// monitors and draws known colours.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"

namespace qr::testsupport {

class Xvfb {
  public:
    struct Options {
        std::string screen = "3200x1080x24";
        std::vector<std::string> extraArgs;  // e.g. {"-extension", "MIT-SHM"}
        bool ownIpcNamespace =
            false;  // run it under unshare -i: our SHM segments are foreign to it
    };

    Xvfb() = default;
    ~Xvfb() = default;

    // Starts the server and waits until it accepts clients; false on failure.
    bool start(const Options& options);
    // Starts on the given display number (":N"); false when it is taken.
    // A test that restarts its server picks a number far above those the
    // servers of parallel tests take, so that none of them takes it while
    // it is down.
    bool startOn(const std::string& display, const Options& options);
    // Starts on a display number far above the lowest free ones that
    // servers started with start() take, so that no parallel test's server
    // takes this one's number while it is down: for tests that kill and
    // restart their server, or need a number without a server.
    bool startHigh(const Options& options);
    // Starts again on the same display number after kill().
    bool restart();
    // SIGKILL, as a crash would.
    void kill();

    const std::string& name() const { return name_; }  // ":N"
    bool running() const { return proc_ && !proc_->reaped(); }

  private:
    bool launch(const std::string& number);

    Options options_;
    std::string name_;
    std::unique_ptr<Child> proc_;
};

// The helper process (see x_helper.cc); commands return "" on success or the
// error text.
class DesktopHelper {
  public:
    bool start(const std::string& display);
    std::string command(const std::string& line);
    void stop();

  private:
    std::unique_ptr<Child> proc_;
};

}  // namespace qr::testsupport
