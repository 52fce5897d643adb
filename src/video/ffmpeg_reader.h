// The reading side of the ffmpeg pipeline: ffmpeg's standard output, cut
// into access units, each sent as one sample and appended to the recording.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/stop_signal.h"
#include "base/unique_fd.h"
#include "rtc/video_track.h"
#include "video/access_unit_cutter.h"
#include "video/recording.h"

namespace qr::video {

inline constexpr size_t kReadBytes = 65'536;

struct ReaderSettings {
    // Every sample's duration.
    std::chrono::nanoseconds frameGap{125'000'000};
    // Asked once, first thing; nullopt records nothing.
    std::function<std::optional<Recording>()> openRecording;
    size_t pendingCap = kPendingCap;
};

// Runs on the caller's thread: reads `out` in pieces of up to 64 KiB, cuts
// access units (access_unit_cutter.h) and, for each, appends it to the
// recording and then writes it to `track` with duration frameGap. Returns
// when the stream ends or fails (the bytes of the same read are cut first),
// when a sample write fails, or when `stop` is raised, which is also seen
// while a read waits. Nothing is logged but the recording's and the
// cutter's lines.
//
// `out` and the recording are closed on every way out, so a writer on the
// other end of the stream (ffmpeg) fails with EPIPE instead of filling the
// pipe and stalling its own input.
//
// Tells how it ended and how many samples went to the track, so that the
// capture loop can tell a dead ffmpeg from a broken track.
struct ReaderOutcome {
    enum class End { Stopped, StreamEnded, SampleFailed } end = End::Stopped;
    size_t samples = 0;
};
ReaderOutcome ffmpegReader(UniqueFd out, rtc::VideoTrack& track, StopSignal& stop,
                           const ReaderSettings& settings);

}  // namespace qr::video
