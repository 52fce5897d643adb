// A headless GNOME desktop for the Wayland tests (the gnome-desktop script
// beside this file): a private session bus, PipeWire, mutter and the
// portals, with a moving window; ended with everything in it by the
// destructor.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"

namespace qr::testsupport {

class GnomeDesktop {
  public:
    struct Options {
        std::vector<std::string> monitors{"1280x800"};  // WxH each
        bool mover = true;
        std::string moverColor = "0xffffffff";  // the ball's, 0xAARRGGBB
        // The portals offer their screen cast without their remote desktop.
        bool remoteDesktopPortal = true;
    };

    GnomeDesktop() = default;
    ~GnomeDesktop();
    GnomeDesktop(const GnomeDesktop&) = delete;
    GnomeDesktop& operator=(const GnomeDesktop&) = delete;

    // Starts it and waits until it is ready; false (with why() set) when
    // it did not come up.
    bool start(const Options& options);
    bool start() { return start(Options{}); }
    const std::string& why() const { return why_; }

    const std::string& busAddress() const { return bus_; }
    const std::string& waylandSocket() const { return wayland_; }
    const std::string& runtimeDir() const { return runtime_; }
    const std::string& pipewireSocket() const { return pipewire_; }
    // Variables for a Wayland client of this desktop ("NAME=value" each).
    std::vector<std::string> clientEnvironment() const;

    // Kills mutter alone (the compositor going away under a session).
    void killCompositor();
    // Its HOME (where the portals keep their permissions).
    std::string home() const { return dir_.path() + "/home"; }
    // The text of one of its logs (mutter, pipewire, wireplumber, bus, mover).
    std::string log(const std::string& name) const;

  private:
    TempDir dir_{"qr-gnome"};
    std::unique_ptr<Child> proc_;
    std::string why_, bus_, wayland_, runtime_, pipewire_;
    int mutterPid_ = -1;
};

}  // namespace qr::testsupport
