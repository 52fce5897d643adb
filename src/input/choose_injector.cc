#include "input/choose_injector.h"

#include <cstdlib>
#include <cstring>

#include "capture/mutter_grabber.h"
#include "input/mutter_injector.h"
#include "input/xtest_injector.h"

namespace qr::input {
namespace {

// Fake input through XWayland would reach X clients only, not the desktop.
bool waylandSession() {
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return (wl && *wl) || (type && std::strcmp(type, "wayland") == 0);
}

}  // namespace

InjectorPtr chooseInjector(const std::string& displayName) {
    return chooseInjector(nullptr, displayName);
}

InjectorPtr chooseInjector(const std::shared_ptr<capture::Grabber>& grabber,
                           const std::string& displayName) {
    if (waylandSession()) {
        if (auto mutter = std::dynamic_pointer_cast<capture::MutterGrabber>(grabber))
            return std::make_shared<MutterInjector>(std::move(mutter));
        return std::make_shared<Stub>();
    }
    if (xtestAvailable(displayName))
        return std::make_shared<XTestInjector>(XTestInjector::Options{displayName});
    return std::make_shared<Stub>();
}

}  // namespace qr::input
