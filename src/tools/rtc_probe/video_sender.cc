#include "tools/rtc_probe/video_sender.h"

#include <cmath>
#include <utility>

namespace qr::rtc::probe {

using Steady = std::chrono::steady_clock;

VideoSender::VideoSender(VideoTrackPtr track, VideoPlan plan, SampleHook onSample, DoneHook onDone)
    : track_(std::move(track)),
      plan_(std::move(plan)),
      onSample_(std::move(onSample)),
      onDone_(std::move(onDone)),
      durationNs_(plan_.fps > 0 ? std::llround(1e9 / plan_.fps) : 0) {}

VideoSender::~VideoSender() { stop(); }

void VideoSender::start() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
}

void VideoSender::stop() {
    std::jthread t;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        t = std::move(thread_);
    }
    if (t.joinable()) {
        t.request_stop();
        t.join();
    }
}

uint64_t VideoSender::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

bool VideoSender::sleepUntil(const std::stop_token& stop, Steady::time_point t) {
    std::unique_lock<std::mutex> lock(mutex_);
    wake_.wait_until(lock, stop, t, [] { return false; });
    return !stop.stop_requested();
}

void VideoSender::run(const std::stop_token& stop) {
    const auto period = std::chrono::nanoseconds(durationNs_);
    const size_t n = plan_.units.size();
    Steady::time_point base = Steady::now();
    Error failure;
    for (uint64_t i = 0; n > 0 && (plan_.loop || i < n); ++i) {
        const Steady::time_point due = base + period * static_cast<int64_t>(i);
        if (!sleepUntil(stop, due)) return;
        auto when = WallClock::now();
        // Stamped with the time the frame was due, as if grabbed then.
        if (Error e = track_->writeSample(plan_.units[i % n], durationNs_, due)) {
            failure = std::move(e);
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++written_;
        }
        if (onSample_) onSample_(i, when);
    }
    if (!failure && !sleepUntil(stop, Steady::now() + plan_.linger)) return;
    if (onDone_) onDone_(failure);
}

}  // namespace qr::rtc::probe
