#include "files/file_xfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <utility>

#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "files/file_msg.h"
#include "files/paths.h"

namespace qr::files {
namespace {

using namespace std::chrono_literals;

constexpr auto kDrainPoll = 20ms;

// %q of a name from the viewer: escapes keep it on one line, and a long one
// is cut (on a whole character) before quoting.
std::string quoted(std::string_view name) {
    std::string_view cut = text::prefixWholeRunes(name, text::kLogTextBytes);
    std::string q = flags::quote(std::string(cut));
    if (cut.size() < name.size()) q += "\xE2\x80\xA6";
    return q;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    return cleanPath(std::string(dir) + "/" + std::string(name));
}

// mkdir -p with `mode` for every directory it makes.
Error mkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Error::sys("mkdir " + path, ENOTDIR);
    }
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    size_t slash = p.rfind('/');
    if (slash != std::string_view::npos && slash > 0) {
        if (Error e = mkdirAll(std::string(p.substr(0, slash)), mode)) return e;
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        int err = errno;
        // Made meanwhile by someone else: as good as made here.
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Error::sys("mkdir " + path, err);
    }
    return {};
}

Error writeAll(int fd, std::string_view bytes, const std::string& path) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Error::sys("write " + path, errno);
        if (n == 0) return Error::sys("write " + path, EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

bool channelOpen(const rtc::DataChannel& ch) { return ch.readyState() == rtc::ChannelState::Open; }

}  // namespace

FileXfer::FileXfer(std::string recvDir, std::string pullDir, XferTuning tuning)
    : recvDir_(std::move(recvDir)), pullDir_(std::move(pullDir)), tuning_(std::move(tuning)) {}

FileXfer::~FileXfer() { pulls_.stopAll(); }

void FileXfer::closeUploadLocked() {
    in_.reset();
    inPath_.clear();
}

void FileXfer::beginRecv(std::string_view name, int64_t size) {
    std::lock_guard lock(mu_);
    closeUploadLocked();
    if (size < 0 || size > kMaxFileSize) {
        log::printf("file: rejecting {} (size {})", quoted(name), size);
        return;
    }
    std::string base = uploadName(name);
    if (base.empty()) return;
    if (Error e = mkdirAll(recvDir_, 0755)) {
        log::printf("file: mkdir: {}", e.text());
        return;
    }
    std::string path = joinPath(recvDir_, base);
    // O_NOFOLLOW: a link planted at the name cannot redirect the write.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        log::printf("file: create: {}", Error::sys("open " + path, errno).text());
        return;
    }
    in_.reset(fd);
    inPath_ = std::move(path);
    inName_ = base;
    inLeft_ = size;
    log::printf("file: receiving {} ({} bytes) -> {}", quoted(base), size, recvDir_);
}

void FileXfer::writeChunk(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (!in_) return;
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()), inLeft_));
    if (Error e = writeAll(in_.get(), bytes.substr(0, n), inPath_)) {
        log::printf("file: write: {}", e.text());
        closeUploadLocked();
        return;
    }
    inLeft_ -= static_cast<int64_t>(n);
}

Error FileXfer::endRecv() {
    std::lock_guard lock(mu_);
    if (!in_) return Error("没有进行中的接收(begin 被拒或重复 end)");
    std::string path = std::exchange(inPath_, {});
    if (::close(in_.release()) != 0) return Error::sys("close " + path, errno);
    log::printf("file: received {}", quoted(inName_));
    return {};
}

void FileXfer::reset() {
    std::lock_guard lock(mu_);
    closeUploadLocked();
}

ssize_t FileXfer::readSome(int fd, void* buf, size_t n) {
    for (;;) {
        ssize_t got = tuning_.read ? tuning_.read(fd, buf, n) : ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

void FileXfer::sendFile(rtc::DataChannel& ch, std::string_view path, const std::stop_token& stop) {
    std::lock_guard lock(sendMu_);
    auto refuse = [&](std::string_view msg) { sendFileMsg(ch, "err", "", "", 0, msg); };
    if (pullDir_.empty()) return refuse("拉取未启用(需在被控端配置 -pull-dir)");
    auto abs = absolutePath(path);
    if (!abs || !withinDir(pullDir_, *abs)) return refuse("路径不在允许的拉取目录内");
    ConfinedFile file = openWithin(pullDir_, *abs, tuning_.resolve);
    if (file.refusal == ConfinedFile::Refusal::Outside) return refuse("路径不在允许的拉取目录内");
    if (file.refusal == ConfinedFile::Refusal::OpenFailed)
        return refuse("打开失败: " + file.error.text());
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return refuse("无效文件");
    if (st.st_size > kMaxFileSize) return refuse("文件过大");

    const std::string name = lastElement(path);
    sendFileMsg(ch, "begin", name, "", st.st_size, "");
    // One buffer per pull, read straight into; the channel copies on send.
    auto buf = std::make_unique<char[]>(kChunkBytes);
    for (;;) {
        if (stop.stop_requested()) return;
        if (ch.bufferedAmount() > kPullHighWater) {
            std::this_thread::sleep_for(kDrainPoll);
            if (!channelOpen(ch)) return;
            continue;
        }
        ssize_t n = readSome(file.fd.get(), buf.get(), kChunkBytes);
        if (n < 0) {
            // The viewer must not take a cut-off file for a whole one.
            refuse("读取失败: " + Error::sys("read " + *abs, errno).text());
            return;
        }
        if (n == 0) break;
        if (Error e = ch.sendBinary(std::string_view(buf.get(), static_cast<size_t>(n)))) {
            log::printf("file: send: {}", e.text());
            return;
        }
    }
    sendFileMsg(ch, "end", name, "", 0, "");
    log::printf("file: sent {}", quoted(name));
}

void FileXfer::startPull(rtc::DataChannelPtr channel, std::string path) {
    pulls_.start("qr-pull", [this, channel = std::move(channel), path = std::move(path)](
                                const std::stop_token& s) { sendFile(*channel, path, s); });
}

std::shared_ptr<FileXfer> newFileXfer(std::string_view recvDir, std::string_view pullDir,
                                      XferTuning tuning) {
    std::string recv(recvDir);
    if (recv.empty()) {
        const char* home = std::getenv("HOME");
        recv = home && *home ? joinPath(home, kRecvDirName) : std::string(kRecvDirName);
    }
    std::string pull(pullDir);
    if (!pull.empty()) {
        if (auto abs = absolutePath(pull)) pull = *abs;
    }
    return std::make_shared<FileXfer>(std::move(recv), std::move(pull), std::move(tuning));
}

}  // namespace qr::files
