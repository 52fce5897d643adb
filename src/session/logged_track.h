// The session's video track as its loops see it: every call goes to the
// layer's track; the first failed write of the session is logged, with its
// reason, once ("video track: write failed: %v"), and while samples are
// written a summary line comes every 10 s (video_summary.h).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "base/log.h"
#include "rtc/video_track.h"
#include "session/video_summary.h"

namespace qr::session {

class LoggedTrack final : public rtc::VideoTrack {
  public:
    explicit LoggedTrack(rtc::VideoTrackPtr track) : track_(std::move(track)) {}

    std::string id() const override { return track_->id(); }
    std::string streamId() const override { return track_->streamId(); }
    Error writeSample(std::span<const uint8_t> sample, int64_t durationNs) override {
        return written(track_->writeSample(sample, durationNs));
    }
    Error writeSample(std::span<const uint8_t> sample, int64_t durationNs,
                      std::chrono::steady_clock::time_point captured) override {
        return written(track_->writeSample(sample, durationNs, captured));
    }
    int64_t targetBitrate() const override { return track_->targetBitrate(); }
    bool shouldSkipFrame() override { return track_->shouldSkipFrame(); }
    void countForcedKeyFrame() override { track_->countForcedKeyFrame(); }
    rtc::VideoTrackStats stats() const override { return track_->stats(); }
    rtc::VideoCodec codec() const override { return track_->codec(); }
    void onKeyFrameRequest(std::function<void()> handler) override {
        track_->onKeyFrameRequest(std::move(handler));
    }

  private:
    Error written(Error err) {
        if (err && !logged_.exchange(true))
            log::printf("video track: write failed: {}", err.text());
        if (!err) summarize();
        return err;
    }
    void summarize() {
        const auto now = VideoSummary::Clock::now();
        std::lock_guard<std::mutex> lock(summaryMutex_);
        if (summary_.due(now)) log::line(summary_.line(track_->stats(), now));
    }

    rtc::VideoTrackPtr track_;
    std::atomic<bool> logged_{false};
    std::mutex summaryMutex_;  // guards summary_
    VideoSummary summary_;
};

}  // namespace qr::session
