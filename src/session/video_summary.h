// The summary line of a streaming session's video, one every 10 s:
//   "video: estimate 1.85 Mbit/s, sent 1.70 Mbit/s, 29.8 fps, rtt 42 ms, loss 0.3 %"
// (the bandwidth estimate, what left over the last second, samples written
// per second since the last line, the last round trip and the last
// receiver report's fraction lost). Not thread-safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "rtc/video_track.h"

namespace qr::session {

class VideoSummary {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{10};

    // True when a line is due at `now` (the first comes kInterval after the
    // first call).
    bool due(Clock::time_point now) {
        if (!start_) {
            start_ = now;
            last_ = now;
            return false;
        }
        return now - last_ >= kInterval;
    }

    // The line for the stats at `now`; call when due().
    std::string line(const rtc::VideoTrackStats& st, Clock::time_point now) {
        const double seconds = std::chrono::duration<double>(now - last_).count();
        const double fps =
            seconds > 0 ? static_cast<double>(st.samplesWritten - samples_) / seconds : 0;
        last_ = now;
        samples_ = st.samplesWritten;
        return fmt::format(
            "video: estimate {:.2f} Mbit/s, sent {:.2f} Mbit/s, {:.1f} fps, rtt {} ms, "
            "loss {:.1f} %",
            static_cast<double>(st.estimateBps) / 1e6, static_cast<double>(st.sentBps) / 1e6, fps,
            std::lround(st.rttSeconds * 1000), st.lossFraction * 100);
    }

  private:
    std::optional<Clock::time_point> start_;
    Clock::time_point last_;
    uint64_t samples_ = 0;
};

}  // namespace qr::session
