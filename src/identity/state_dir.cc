#include "identity/state_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace qr::identity {
namespace {

std::optional<std::string> realGetenv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

// The user's configuration directory, or nullopt when there is none.
std::optional<std::string> userConfigDir(const Getenv& getenv) {
    auto xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && !xdg->empty()) {
        if ((*xdg)[0] != '/') return std::nullopt;  // relative: counts as none
        return *xdg;
    }
    auto home = getenv("HOME");
    if (!home || home->empty()) return std::nullopt;
    return *home + "/.config";
}

}  // namespace

std::string stateDir() { return stateDir(realGetenv); }

std::string stateDir(const Getenv& getenv) {
    if (auto dir = userConfigDir(getenv)) return *dir + "/quorvale-remote";
    auto home = getenv("HOME");
    if (home && !home->empty()) return *home + "/.quorvale-remote";
    return ".quorvale-remote";
}

bool makeDirs(const std::string& path) {
    if (path.empty()) return false;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    auto slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) {
        if (!makeDirs(path.substr(0, slash))) return false;
    }
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace qr::identity
