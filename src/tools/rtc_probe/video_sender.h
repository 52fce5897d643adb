// Feeds access units to a video track at a fixed frame rate, on a thread of
// its own: unit i is written at start + i / fps (on schedule, whatever the
// time earlier writes took), lasting 1 / fps, the units repeating with
// `loop`.
//
// Threads: the sender's thread writes and calls the hooks; the other calls
// may come from any thread. The destructor stops and joins the thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/error.h"
#include "rtc/video_track.h"

namespace qr::rtc::probe {

struct VideoPlan {
    std::vector<std::span<const uint8_t>> units;  // must outlive the sender
    double fps = 30;
    bool loop = false;
    // After the last unit (without loop), how long to wait before done.
    std::chrono::milliseconds linger{0};
};

class VideoSender {
  public:
    using WallClock = std::chrono::system_clock;
    // After each successful write: the unit's index (counting on across
    // loops) and the wall-clock time just before the write.
    using SampleHook = std::function<void(uint64_t index, WallClock::time_point written)>;
    // Once, when the sender ends by itself: the units are all written (and
    // the linger is over), or a write failed (its error).
    using DoneHook = std::function<void(const Error& failure)>;

    VideoSender(VideoTrackPtr track, VideoPlan plan, SampleHook onSample = {},
                DoneHook onDone = {});
    ~VideoSender();
    VideoSender(const VideoSender&) = delete;
    VideoSender& operator=(const VideoSender&) = delete;

    // Starts the thread; later calls do nothing.
    void start();
    // Stops and joins; the done hook does not run for a stop.
    void stop();
    uint64_t written() const;
    int64_t durationNs() const { return durationNs_; }

  private:
    void run(const std::stop_token& stop);
    // Waits until `t` or a stop; false for a stop.
    bool sleepUntil(const std::stop_token& stop, std::chrono::steady_clock::time_point t);

    const VideoTrackPtr track_;
    const VideoPlan plan_;
    const SampleHook onSample_;
    const DoneHook onDone_;
    const int64_t durationNs_;

    mutable std::mutex mutex_;  // guards written_, started_, and the wait below
    std::condition_variable_any wake_;
    uint64_t written_ = 0;
    bool started_ = false;
    std::jthread thread_;
};

}  // namespace qr::rtc::probe
