#include "video/pipe_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qr::video {
namespace {

constexpr int kPipeBytes = 1 << 20;

// Blocks SIGPIPE on this thread while it lives; consume() takes off the
// one that a failed write raised, unless one was pending already.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        wasPending_ = sigismember(&pending, SIGPIPE) == 1;
        ::pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeBlock() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

    void consume() {
        if (wasPending_) return;
        timespec zero{};
        while (::sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }

  private:
    sigset_t pipe_;
    sigset_t old_;
    bool wasPending_ = false;
};

}  // namespace

PipeWriter::PipeWriter(UniqueFd fd, StopSignal* stop) : fd_(std::move(fd)), stop_(stop) {
    if (!fd_) return;
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
    // Best effort: the default 64 KiB works too, with more wake-ups.
    ::fcntl(fd_.get(), F_SETPIPE_SZ, kPipeBytes);
}

Error PipeWriter::write(std::span<const uint8_t> bytes) {
    if (!fd_) return Error::sys("write", EBADF);
    SigpipeBlock block;
    while (!bytes.empty()) {
        if (stop_ && stop_->raised()) return Error("write: stopped");
        ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
        if (n > 0) {
            bytes = bytes.subspan(static_cast<size_t>(n));
            continue;
        }
        int err = n < 0 ? errno : EIO;
        if (err == EINTR) continue;
        if (err == EPIPE) block.consume();
        if (err != EAGAIN && err != EWOULDBLOCK) return Error::sys("write", err);
        // The pipe is full: wait for room or the stop signal.
        int stopFd = stop_ ? stop_->fd() : -1;
        pollfd fds[2] = {{fd_.get(), POLLOUT, 0}, {stopFd, POLLIN, 0}};
        // Without an eventfd the stop signal is looked at every 50 ms.
        int timeout = stop_ && stopFd < 0 ? 50 : -1;
        ::poll(fds, stopFd >= 0 ? 2 : 1, timeout);  // EINTR: look again
    }
    return {};
}

}  // namespace qr::video
