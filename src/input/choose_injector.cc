#include "input/choose_injector.h"

#include <cstdlib>
#include <cstring>

#include "capture/cast_grabber.h"
#include "input/cast_injector.h"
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
        if (auto cast = std::dynamic_pointer_cast<capture::CastGrabber>(grabber);
            cast && cast->takesInput())
            return std::make_shared<CastInjector>(std::move(cast));
        return std::make_shared<Stub>();
    }
    if (xtestAvailable(displayName))
        return std::make_shared<XTestInjector>(XTestInjector::Options{displayName});
    return std::make_shared<Stub>();
}

}  // namespace qr::input
