#include "input/choose_injector.h"

#include <cstdlib>
#include <cstring>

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
    if (!waylandSession() && xtestAvailable(displayName))
        return std::make_shared<XTestInjector>(XTestInjector::Options{displayName});
    return std::make_shared<Stub>();
}

}  // namespace qr::input
