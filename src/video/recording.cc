#include "video/recording.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/log.h"

namespace qr::video {
namespace {

// mkdir -p with the mode we want for each directory it makes;
// std::filesystem::create_directories would make them 0777.
Error makeDirs(const std::string& dir) {
    std::string path;
    size_t at = 0;
    while (at <= dir.size()) {
        size_t slash = dir.find('/', at);
        if (slash == std::string::npos) slash = dir.size();
        path = dir.substr(0, slash);
        at = slash + 1;
        if (path.empty() || path.ends_with('/')) continue;
        if (::mkdir(path.c_str(), 0755) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        // An existing file in the way reads as "not a directory".
        if (err == EEXIST) err = ENOTDIR;
        return Error::sys("mkdir " + path, err);
    }
    return {};
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.ends_with('/')) return dir + name;
    return dir + "/" + name;
}

}  // namespace

void Recording::append(std::span<const uint8_t> accessUnit) {
    if (!fd_) return;
    while (!accessUnit.empty()) {
        ssize_t n = ::write(fd_.get(), accessUnit.data(), accessUnit.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Error err = Error::sys("write " + path_, n < 0 ? errno : EIO);
            log::printf("record: write failed, stopping recording: {}", err.text());
            fd_.reset();
            return;
        }
        accessUnit = accessUnit.subspan(static_cast<size_t>(n));
    }
}

std::string recordingName(const std::string& session, std::chrono::system_clock::time_point at) {
    auto since = at.time_since_epoch();
    auto secs = std::chrono::floor<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm local{};
    ::localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    return "session-" + session + "-" + stamp + frac + ".h264";
}

std::optional<Recording> openRecording(const RecordingConfig& config,
                                       std::chrono::system_clock::time_point now) {
    if (config.dir.empty()) return std::nullopt;
    if (Error err = makeDirs(config.dir)) {
        log::printf("record: mkdir: {}", err.text());
        return std::nullopt;
    }
    std::string path = join(config.dir, recordingName(config.session, now));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        log::printf("record: create: {}", Error::sys("open " + path, errno).text());
        return std::nullopt;
    }
    log::printf("recording session to {}", path);
    return Recording(UniqueFd(fd), path);
}

}  // namespace qr::video
