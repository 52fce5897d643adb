// The session's video track as its loops see it: every call goes to the
// layer's track; the first failed write of the session is logged, with its
// reason, once ("video track: write failed: %v").
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/log.h"
#include "rtc/video_track.h"

namespace qr::session {

class LoggedTrack final : public rtc::VideoTrack {
  public:
    explicit LoggedTrack(rtc::VideoTrackPtr track) : track_(std::move(track)) {}

    std::string id() const override { return track_->id(); }
    std::string streamId() const override { return track_->streamId(); }
    Error writeSample(std::span<const uint8_t> sample, int64_t durationNs) override {
        Error err = track_->writeSample(sample, durationNs);
        if (err && !logged_.exchange(true))
            log::printf("video track: write failed: {}", err.text());
        return err;
    }
    rtc::VideoTrackStats stats() const override { return track_->stats(); }
    rtc::VideoCodec codec() const override { return track_->codec(); }
    void onKeyFrameRequest(std::function<void()> handler) override {
        track_->onKeyFrameRequest(std::move(handler));
    }

  private:
    rtc::VideoTrackPtr track_;
    std::atomic<bool> logged_{false};
};

}  // namespace qr::session
