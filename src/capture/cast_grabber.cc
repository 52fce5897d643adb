#include "capture/cast_grabber.h"

#include <fmt/core.h>

#include "base/log.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace qr::capture {

namespace {

// A session that failed or ended is tried again after this long.
constexpr auto kRetryGap = std::chrono::seconds(1);

size_t indexOf(int64_t display, size_t count) {
    return display < 0 || display >= static_cast<int64_t>(count) ? 0 : size_t(display);
}

}  // namespace

CastGrabber::CastGrabber(std::string what, Starter start, std::chrono::milliseconds idleClose,
                         CastInput input)
    : what_(std::move(what)),
      start_(std::move(start)),
      idleClose_(idleClose),
      always_(input == CastInput::Always),
      input_(always_) {
    if (idleClose_.count() > 0)
        idle_ = std::jthread([this](const std::stop_token& stop) {
            setThreadName("qr-cast-idle");
            watchIdle(stop);
        });
}

CastGrabber::~CastGrabber() {
    idle_ = {};
    close();
}

void CastGrabber::watchIdle(const std::stop_token& stop) {
    std::unique_lock lock(mSessionMutex);
    while (!stop.stop_requested()) {
        idleWake_.wait_for(lock, stop, idleClose_ / 4, [] { return false; });
        if (!session_ || std::chrono::steady_clock::now() - lastUse_ < idleClose_) continue;
        std::shared_ptr<CastSession> gone = std::move(session_);
        lastTry_ = {};
        lock.unlock();
        log::printf("wayland: {} closed (idle)", what_);
        gone.reset();
        lock.lock();
    }
}

std::shared_ptr<CastSession> CastGrabber::session() {
    std::lock_guard lock(mSessionMutex);
    lastUse_ = std::chrono::steady_clock::now();
    if (session_ && !session_->ended()) return session_;
    if (session_) {
        log::printf("wayland: {} ended ({})", what_, text::logSafe(session_->endReason()));
        session_.reset();
    }
    auto now = std::chrono::steady_clock::now();
    if (lastTry_ != std::chrono::steady_clock::time_point{} && now - lastTry_ < kRetryGap)
        return nullptr;
    lastTry_ = now;
    auto started = start_();
    if (!started) {
        lastError_ = started.error().text();
        log::printf("wayland: {}: {}", what_, text::logSafe(lastError_));
        return nullptr;
    }
    lastError_.clear();
    session_ = std::move(*started);
    input_ = always_ || session_->takesInput();
    log::printf("wayland: {} of {} monitor(s)", what_, session_->monitors().size());
    return session_;
}

bool CastGrabber::takesInput() {
    std::lock_guard lock(mSessionMutex);
    return input_;
}

std::string CastGrabber::lastError() {
    std::lock_guard lock(mSessionMutex);
    return lastError_;
}

void CastGrabber::close() {
    std::shared_ptr<CastSession> gone;
    std::lock_guard lock(mSessionMutex);
    gone = std::move(session_);
    // Closed on purpose: the next call may start a new one at once.
    lastTry_ = {};
}

int64_t CastGrabber::numDisplays() {
    auto s = session();
    return s ? static_cast<int64_t>(s->monitors().size()) : 0;
}

Rect CastGrabber::bounds(int64_t display) {
    auto s = session();
    if (!s) return Rect{};
    const auto& ms = s->monitors();
    const Rect& origin = ms[0].rect;
    const Rect& r = ms[indexOf(display, ms.size())].rect;
    return Rect{r.x0 - origin.x0, r.y0 - origin.y0, r.x1 - origin.x0, r.y1 - origin.y0};
}

Result<FramePtr> CastGrabber::grab(int64_t display) {
    auto s = session();
    if (!s) return Error(kNoDisplaysText);
    size_t i = indexOf(display, s->monitors().size());
    FramePtr f = s->latest(i);
    if (!f) return Error(fmt::format("capture display {}: no frame yet", i));
    return f;
}

}  // namespace qr::capture
