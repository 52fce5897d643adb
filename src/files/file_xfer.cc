#include "files/file_xfer.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "files/file_msg.h"
#include "files/paths.h"

namespace qr::files {
namespace {

using namespace std::chrono_literals;

// The longest wait for the channel's low-amount signal before the amount
// is looked at again.
constexpr auto kDrainPoll = 20ms;

// Waits for a congested channel to drain: on its low-amount signal, at most
// kDrainPoll at a time, or until the stop request. One signal is armed at a
// time, so a channel that never drains does not pile them up.
class LowWater {
  public:
    void wait(rtc::DataChannel& ch, const std::stop_token& stop) {
        bool fired = false;
        if (state_) {
            std::lock_guard lock(state_->m);
            fired = state_->fired;
        }
        if (!state_ || fired) arm(ch);
        std::unique_lock lock(state_->m);
        state_->cv.wait_for(lock, stop, kDrainPoll, [&] { return state_->fired; });
    }

  private:
    struct State {
        std::mutex m;  // guards fired
        std::condition_variable_any cv;
        bool fired = false;
    };
    void arm(rtc::DataChannel& ch) {
        state_ = std::make_shared<State>();
        // The callback may run at once on this thread, or later on the
        // channel's; it keeps the state alive, not this object.
        ch.onBufferedAmountLow(kPullHighWater, [s = state_] {
            {
                std::lock_guard lock(s->m);
                s->fired = true;
            }
            s->cv.notify_all();
        });
    }
    std::shared_ptr<State> state_;
};

// %q of a name from the viewer: escapes keep it on one line, and a long one
// is cut (on a whole character) before quoting.
std::string quoted(std::string_view name) {
    std::string_view cut = text::prefixWholeRunes(name, text::kLogTextBytes);
    std::string q = text::quote(cut);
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

bool channelOpen(const rtc::DataChannel& ch) { return ch.readyState() == rtc::ChannelState::Open; }

}  // namespace

FileXfer::FileXfer(std::string recvDir, std::string pullDir, XferTuning tuning)
    : recvDir_(std::move(recvDir)), pullDir_(std::move(pullDir)), tuning_(std::move(tuning)) {}

FileXfer::~FileXfer() { pulls_.stopAll(); }

void FileXfer::abandonUploadLocked() {
    part_.discard();
    inErrno_ = 0;
}

void FileXfer::beginRecv(std::string_view name, int64_t size) {
    std::lock_guard lock(mu_);
    abandonUploadLocked();
    if (size < 0 || size > kMaxFileSize) {
        log::printf("file: rejecting {} (size {})", quoted(name), size);
        return;
    }
    // The file system would cut the name at a NUL: another name than sent.
    if (name.find('\0') != std::string_view::npos) return;
    std::string base = uploadName(name);
    if (base.empty()) return;
    if (Error e = mkdirAll(recvDir_, 0755)) {
        log::printf("file: mkdir: {}", e.text());
        return;
    }
    std::string path = joinPath(recvDir_, base);
    // A link or a directory at the name is refused before any byte comes,
    // as opening it would be; the rename at the end never follows a link.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))) {
        int err = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
        log::printf("file: create: {}", Error::sys("open " + path, err).text());
        return;
    }
    auto part = PartFile::create(path, 0666);
    if (!part) {
        log::printf("file: create: {}", part.error().text());
        return;
    }
    part_ = std::move(*part);
    inName_ = base;
    inSize_ = size;
    inLeft_ = size;
    log::printf("file: receiving {} ({} bytes) -> {}", quoted(base), size, recvDir_);
}

void FileXfer::writeChunk(std::string_view bytes) {
    std::lock_guard lock(mu_);
    if (!part_) return;
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(bytes.size()), inLeft_));
    if (Error e = part_.write(bytes.substr(0, n))) {
        log::printf("file: write: {}", e.text());
        part_.discard();
        inErrno_ = e.code().value() != 0 ? e.code().value() : EIO;
        return;
    }
    inLeft_ -= static_cast<int64_t>(n);
}

Error FileXfer::endRecv() {
    std::lock_guard lock(mu_);
    if (int err = std::exchange(inErrno_, 0)) return Error(std::strerror(err));
    if (!part_) return Error("没有进行中的接收(begin 被拒或重复 end)");
    if (inLeft_ > 0) {
        part_.discard();
        int64_t got = inSize_ - inLeft_;
        log::printf("file: incomplete {} ({} of {} bytes), discarded", quoted(inName_), got,
                    inSize_);
        return Error(fmt::format("收到 {} 字节, 应为 {} 字节", got, inSize_));
    }
    PartFile part = std::move(part_);
    if (Error e = part.commit()) {
        log::printf("file: store: {}", e.text());
        return Error(e.code() ? e.code().message() : e.text());
    }
    log::printf("file: received {}", quoted(inName_));
    return {};
}

void FileXfer::reset() {
    std::lock_guard lock(mu_);
    abandonUploadLocked();
}

ssize_t FileXfer::readSome(int fd, void* buf, size_t n) {
    for (;;) {
        ssize_t got = tuning_.read ? tuning_.read(fd, buf, n) : ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

ssize_t FileXfer::readBlock(int fd, const iovec* iov, int count) {
    if (!tuning_.read) {
        for (;;) {
            ssize_t got = ::readv(fd, iov, count);
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }
    ssize_t total = 0;
    for (int i = 0; i < count; ++i) {
        ssize_t got = readSome(fd, iov[i].iov_base, iov[i].iov_len);
        if (got < 0) return total > 0 ? total : got;
        total += got;
        if (static_cast<size_t>(got) < iov[i].iov_len) break;
    }
    return total;
}

void FileXfer::sendFile(rtc::DataChannel& ch, std::string_view path, const std::stop_token& stop) {
    std::lock_guard lock(sendMu_);
    auto refuse = [&](std::string_view msg) { sendFileMsg(ch, "err", "", "", 0, msg); };
    if (pullDir_.empty()) return refuse("拉取未启用(需在被控端配置 -pull-dir)");
    auto abs = absolutePath(path);
    // A NUL would cut the path where the file system reads it.
    if (!abs || path.find('\0') != std::string_view::npos || !withinDir(pullDir_, *abs))
        return refuse("路径不在允许的拉取目录内");
    ConfinedFile file = openWithin(pullDir_, *abs, tuning_.resolve);
    if (file.refusal == ConfinedFile::Refusal::Outside) return refuse("路径不在允许的拉取目录内");
    if (file.refusal == ConfinedFile::Refusal::OpenFailed)
        return refuse("打开失败: " + file.error.text());
    struct stat st {};
    if (::fstat(file.fd.get(), &st) != 0 || S_ISDIR(st.st_mode)) return refuse("无效文件");
    if (st.st_size > kMaxFileSize) return refuse("文件过大");

    const std::string name = lastElement(path);
    sendFileMsg(ch, "begin", name, "", st.st_size, "");
    // Each message is read straight into the string the channel then
    // takes over, kPullReadChunks of them in one read.
    std::array<std::string, kPullReadChunks> chunks;
    std::array<iovec, kPullReadChunks> iov{};
    LowWater low;
    for (;;) {
        for (size_t i = 0; i < kPullReadChunks; ++i) {
            chunks[i].resize(kChunkBytes);
            iov[i] = {chunks[i].data(), kChunkBytes};
        }
        ssize_t n = readBlock(file.fd.get(), iov.data(), static_cast<int>(iov.size()));
        if (n < 0) {
            // The viewer must not take a cut-off file for a whole one.
            refuse("读取失败: " + Error::sys("read " + *abs, errno).text());
            return;
        }
        if (n == 0) break;
        auto left = static_cast<size_t>(n);
        for (size_t i = 0; left > 0; ++i) {
            for (;;) {
                if (stop.stop_requested()) return;
                if (ch.bufferedAmount() <= kPullHighWater) break;
                low.wait(ch, stop);
                if (!channelOpen(ch)) return;
            }
            size_t take = std::min(left, kChunkBytes);
            left -= take;
            chunks[i].resize(take);
            if (Error e = ch.sendOwnedBinary(std::move(chunks[i]))) {
                log::printf("file: send: {}", e.text());
                return;
            }
        }
    }
    sendFileMsg(ch, "end", name, "", 0, "");
    log::printf("file: sent {}", quoted(name));
}

void FileXfer::queuePull(const std::shared_ptr<PullLane>& lane, std::string path) {
    bool full = false, startWorker = false;  // full: no worker could be had
    {
        std::lock_guard lock(lane->queueMutex);
        if (lane->queue.size() >= kMaxQueuedPulls) {
            // The worker answers it between two pulls, so that the refusal
            // never lands inside a file being sent.
            ++lane->refused;
            return;
        } else {
            lane->queue.push_back(std::move(path));
            startWorker = !std::exchange(lane->working, true);
        }
    }
    if (startWorker && !pulls_.start("qr-pull", [this, lane](const std::stop_token& stop) {
            drain(lane, stop);
        })) {
        // No worker ran, so the queue holds this pull alone.
        std::lock_guard lock(lane->queueMutex);
        lane->queue.clear();
        lane->working = false;
        full = true;
    }
    if (!full) return;
    // No pull of this lane runs: nothing to interleave with.
    if (auto ch = lane->channel.lock()) sendFileMsg(*ch, "err", "", "", 0, kPullQueueFull);
}

void FileXfer::drain(const std::shared_ptr<PullLane>& lane, const std::stop_token& stop) {
    for (;;) {
        std::string path;
        size_t refused = 0;
        {
            std::lock_guard lock(lane->queueMutex);
            refused = std::exchange(lane->refused, 0);
            if (stop.stop_requested() || (refused == 0 && lane->queue.empty())) {
                lane->queue.clear();
                lane->refused = 0;
                lane->working = false;  // from here another worker may run
                return;
            }
            if (refused == 0) {
                path = std::move(lane->queue.front());
                lane->queue.pop_front();
            }
        }
        // Held for one step only: a closed channel is let go between pulls.
        auto ch = lane->channel.lock();
        if (!ch) continue;
        if (refused > 0) {
            for (size_t i = 0; i < refused; ++i) sendFileMsg(*ch, "err", "", "", 0, kPullQueueFull);
        } else {
            sendFile(*ch, path, stop);
        }
    }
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
