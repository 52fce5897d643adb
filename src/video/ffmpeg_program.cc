#include "video/ffmpeg_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "proc/child.h"

namespace qr::video {

namespace {

constexpr std::string_view kFFmpeg = "ffmpeg";

std::string join(std::string_view dir, std::string_view name) {
    std::string path(dir);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

// As the program's start will find it: a regular file (or a link to one)
// that we may execute.
bool executableIn(std::string_view dir, std::string_view name) {
    std::string path = join(dir.empty() ? std::string_view(".") : dir, name);
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

bool onSearchPath(std::string_view searchPath, std::string_view name) {
    for (;;) {
        size_t colon = searchPath.find(':');
        if (executableIn(searchPath.substr(0, colon), name)) return true;
        if (colon == std::string_view::npos) return false;
        searchPath.remove_prefix(colon + 1);
    }
}

bool existsNotDirectory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string defaultSearchPath() {
    if (const char* path = std::getenv("PATH")) return path;
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n == 0) return "/bin:/usr/bin";
    std::string path(n, '\0');
    ::confstr(_CS_PATH, path.data(), n);
    path.resize(n - 1);
    return path;
}

std::optional<std::string> selfDirectory() {
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return std::nullopt;
    return exe.parent_path().string();
}

}  // namespace

FFmpegPlaces FFmpegPlaces::current() { return {defaultSearchPath(), selfDirectory()}; }

std::string resolveFFmpeg(const std::string& option, const FFmpegPlaces& places) {
    if (!option.empty() && option != kFFmpeg) return option;
    if (onSearchPath(places.searchPath, kFFmpeg)) return std::string(kFFmpeg);
    if (places.exeDir) {
        for (std::string_view name : {std::string_view("ffmpeg.exe"), kFFmpeg}) {
            std::string path = join(*places.exeDir, name);
            if (existsNotDirectory(path)) return path;
        }
    }
    return std::string(kFFmpeg);
}

std::string resolveFFmpeg(const std::string& option) {
    if (!option.empty() && option != kFFmpeg) return option;
    return resolveFFmpeg(option, FFmpegPlaces::current());
}

bool ffmpegAvailable(const std::string& bin, std::chrono::steady_clock::duration limit) {
    proc::Spec launch;
    launch.program = bin.empty() ? std::string(kFFmpeg) : bin;
    launch.args = {"-version"};
    // A wrapper script may start the real program: a probe past the limit
    // takes everything it started down with it.
    launch.group = proc::Group::Own;
    launch.reapKillsGroup = true;
    proc::Spawned spawned = proc::spawn(launch);
    if (!spawned) return false;
    proc::Child& child = spawned.child;
    std::optional<proc::ExitStatus> status =
        child.waitUntil(std::chrono::steady_clock::now() + limit);
    if (!status) {
        child.kill();
        child.wait();
        return false;
    }
    return status->exited() && status->code == 0;
}

}  // namespace qr::video
