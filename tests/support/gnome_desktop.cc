#include "support/gnome_desktop.h"

#include <signal.h>

#include <chrono>
#include <string_view>
#include <utility>

#ifndef QR_GNOME_DESKTOP
#error QR_GNOME_DESKTOP must name the gnome-desktop script
#endif

namespace qr::testsupport {

using namespace std::chrono_literals;

GnomeDesktop::~GnomeDesktop() {
    if (!proc_) return;
    // A closed stdin asks the script to take the desktop down in order;
    // the group's kill is for whatever did not go.
    proc_->closeInput();
    if (!proc_->wait(10s)) proc_->kill();
    proc_->kill();
}

bool GnomeDesktop::start(const Options& options) {
    std::vector<std::string> argv = {QR_GNOME_DESKTOP, dir_.path()};
    for (const auto& m : options.monitors) {
        argv.push_back("--monitor");
        argv.push_back(m);
    }
    if (!options.mover) argv.push_back("--no-mover");
    if (!options.remoteDesktopPortal) argv.push_back("--no-remote-desktop-portal");
    argv.insert(argv.end(), {"--mover-color", options.moverColor});
    Child::Options po;
    po.in = Stream::Pipe;
    po.err = Stream::Null;
    po.ownGroup = true;
    proc_ = std::make_unique<Child>(argv, po);
    if (!proc_->started()) {
        why_ = proc_->startError();
        return false;
    }
    const std::pair<const char*, std::string*> keys[] = {{"bus=", &bus_},
                                                         {"wayland=", &wayland_},
                                                         {"runtime=", &runtime_},
                                                         {"pipewire=", &pipewire_}};
    while (auto line = proc_->readLine(Output::Out, 40s)) {
        if (*line == "ready") return true;
        if (line->starts_with("failed: ")) break;
        for (const auto& [key, slot] : keys)
            if (line->starts_with(key)) *slot = line->substr(std::string_view(key).size());
        if (line->starts_with("mutter=")) mutterPid_ = std::stoi(line->substr(7));
    }
    why_ = "the desktop did not come up: " + proc_->text(Output::Out) + "mutter:\n" +
           log("mutter") + "wireplumber:\n" + log("wireplumber") + "pipewire:\n" + log("pipewire");
    return false;
}

std::vector<std::string> GnomeDesktop::clientEnvironment() const {
    return {"WAYLAND_DISPLAY=" + wayland_, "XDG_RUNTIME_DIR=" + runtime_,
            "DBUS_SESSION_BUS_ADDRESS=" + bus_};
}

void GnomeDesktop::killCompositor() {
    if (mutterPid_ > 0) ::kill(mutterPid_, SIGKILL);
}

std::string GnomeDesktop::log(const std::string& name) const {
    return readFile(dir_.path() + "/log/" + name + ".log");
}

}  // namespace qr::testsupport
