// Fakes for the video tests: a track that records its samples and a
// grabber of solid frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "capture/grabber.h"
#include "rtc/video_track.h"
#include "support/watched.h"

namespace qr::video::testing {

struct Sample {
    std::vector<uint8_t> data;
    int64_t durationNs = 0;
};

// Keeps every sample; fails every write from the failAt-th on (0-based;
// -1: never).
class FakeTrack final : public rtc::VideoTrack {
  public:
    explicit FakeTrack(int failAt = -1) : failAt_(failAt) {}

    std::string id() const override { return "video"; }
    std::string streamId() const override { return "screen"; }
    Error writeSample(std::span<const uint8_t> accessUnit, int64_t durationNs) override {
        Error result;
        samples_.update([&](State& s) {
            if (failAt_ >= 0 && s.calls >= failAt_)
                result = Error("track closed");
            else
                s.samples.push_back({{accessUnit.begin(), accessUnit.end()}, durationNs});
            ++s.calls;
        });
        return result;
    }
    rtc::VideoTrackStats stats() const override { return {}; }
    rtc::VideoCodec codec() const override { return rtc::VideoCodec::H264; }
    void onKeyFrameRequest(std::function<void()> handler) override {
        std::lock_guard lock(keyMutex_);
        keyHandler_ = std::move(handler);
    }
    // What the layer does for a PLI; false when no handler is installed.
    bool requestKeyFrame() {
        std::function<void()> h;
        {
            std::lock_guard lock(keyMutex_);
            h = keyHandler_;
        }
        if (!h) return false;
        h();
        return true;
    }

    std::vector<Sample> samples() const { return samples_.get().samples; }
    int calls() const { return samples_.get().calls; }
    // Until at least n samples were kept.
    bool waitForSamples(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return samples_.waitFor([n](const State& s) { return s.samples.size() >= n; }, timeout);
    }
    bool waitForCalls(int n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return samples_.waitFor([n](const State& s) { return s.calls >= n; }, timeout);
    }

  private:
    struct State {
        std::vector<Sample> samples;
        int calls = 0;
    };
    int failAt_;
    std::mutex keyMutex_;
    std::function<void()> keyHandler_;
    testsupport::Watched<State> samples_;
};

// Display i is sizes[i] filled with the byte value 16 * (i + 1) (alpha
// 255); every grab before the failFirst-th fails; an index out of range is
// display 0. Strided frames have 16 bytes of padding after each row.
class FakeGrabber final : public capture::Grabber {
  public:
    struct Size {
        int64_t w, h;
    };
    explicit FakeGrabber(std::vector<Size> sizes, int failFirst = 0, bool strided = false)
        : sizes_(std::move(sizes)), failFirst_(failFirst), strided_(strided) {}

    capture::Rect bounds(int64_t display) override {
        Size s = sizes_[index(display)];
        return {0, 0, s.w, s.h};
    }
    Result<capture::FramePtr> grab(int64_t display) override {
        if (grabs_.fetch_add(1) < failFirst_) return Error("capture display 0: fake failure");
        size_t i = index(display);
        Size s = sizes_[i];
        auto f = std::make_shared<capture::Frame>();
        f->bounds = {0, 0, s.w, s.h};
        f->stride = s.w * 4 + (strided_ ? 16 : 0);
        f->pix.assign(static_cast<size_t>(f->stride * s.h), 0xEE);
        for (int64_t y = 0; y < s.h; ++y)
            for (int64_t x = 0; x < s.w; ++x) {
                uint8_t* p = f->row(y) + x * 4;
                p[0] = p[1] = p[2] = static_cast<uint8_t>(16 * (i + 1));
                p[3] = 255;
            }
        return capture::FramePtr(f);
    }
    int64_t numDisplays() override { return static_cast<int64_t>(sizes_.size()); }

    int grabs() const { return grabs_.load(); }

  private:
    size_t index(int64_t d) const {
        return d < 0 || d >= static_cast<int64_t>(sizes_.size()) ? 0 : static_cast<size_t>(d);
    }
    std::vector<Size> sizes_;
    int failFirst_;
    bool strided_;
    std::atomic<int> grabs_{0};
};

}  // namespace qr::video::testing
