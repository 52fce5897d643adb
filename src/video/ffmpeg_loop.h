// H.264 through an ffmpeg child process: the capture loop of one session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/stop_signal.h"
#include "capture/grabber.h"
#include "capture/scale.h"
#include "rtc/video_track.h"
#include "video/recording.h"

namespace qr::video {

struct FFmpegConfig {
    std::string bin = "ffmpeg";  // as resolveFFmpeg() gave it
    std::string encoder = "libx264";
    int64_t fps = 8;                                 // at least 1
    std::chrono::nanoseconds frameGap{125'000'000};  // one second / fps; positive
    int64_t maxWidth = capture::kDefaultMaxWidth;    // 0 or below: no cap
    RecordingConfig recording;                       // dir empty: no recording
};

// Between a failed grab and the next try, before the first frame.
inline constexpr std::chrono::milliseconds kFirstFrameRetry{200};

// An ffmpeg that dies while it streams is restarted at once, at most this
// many times within the window; past that the session goes on without video.
inline constexpr size_t kMaxRestarts = 3;
inline constexpr std::chrono::seconds kRestartWindow{60};

// ffmpeg's 33 arguments (after the program) for a w x h stream.
std::vector<std::string> ffmpegArgs(const FFmpegConfig& config, int64_t w, int64_t h);

// The whole ffmpeg pipeline of one session, on the caller's thread; returns
// when it is over. The seam the peer connection starts on a thread of its
// own, once, when the connection first reaches the connected state:
//
//   [&agent](rtc::VideoTrackPtr track, StopPtr stop) {
//       video::captureLoopFFmpeg(config, *agent.grabber,
//                                [&] { return agent.curDisplay(); }, *track, *stop);
//   }
//
// 1. Grabs currentDisplay() until a grab succeeds, 200 ms apart, silently;
//    the stop signal ends the wait (ffmpeg never starts). The frame, fitted
//    to maxWidth with even sizes, fixes W x H for this ffmpeg.
// 2. Starts `bin` with ffmpegArgs(): standard input and output on pipes
//    (close-on-exec on our side), standard error on /dev/null; logs
//    "ffmpeg stdin: %v", "ffmpeg stdout: %v" or "ffmpeg start (%s): %v"
//    and returns when that fails, else logs "streaming display %d (h264 via
//    ffmpeg %s, %dx%d)".
// 3. Runs ffmpegReader() on a thread of its own (samples to `track`,
//    the recording opened there), then writes the first frame and one frame
//    per tick of a ticker at frameGap that drops missed ticks: every tick
//    grabs currentDisplay() afresh (a failed grab skips the tick silently)
//    and fits it to maxWidth with even sizes. Frames go to ffmpeg as raw
//    yuv420p (BT.601, limited range, as ffmpeg's own conversion of RGBA for
//    this encoder gives), converted by us while the grab is still in the
//    X server's segment: a quarter of RGBA's bytes less on the pipe, and no
//    conversion in ffmpeg. A frame of another size than
//    W x H (a display switch, a change of resolution) ends this ffmpeg as in
//    step 4 and starts another at the new size with that frame first (step
//    2 again, its own recording); such a restart is not a death (step 5).
//    ffmpeg makes its key frames every 2 s on its own: a viewer's PLI or FIR
//    cannot reach it through raw frames on a pipe, so they are not asked for.
// 4. Ends at the stop signal or the first failed frame write (a dead
//    ffmpeg: never SIGPIPE). On every way out once ffmpeg runs: close its
//    input, SIGKILL it, reap it, join the reader. Only this loop kills and
//    reaps ffmpeg.
// 5. An ffmpeg that died after it had streamed, with the track still
//    taking samples, is restarted at once from a fresh grab (step 1), logging "ffmpeg died (%s) —
//    restarting" (its exit status or signal), and "streaming display ..." again; the fourth death
//    within kRestartWindow logs "ffmpeg died (%s) — restarted 3 times within a minute, video stops"
//    and ends the loop. One that never streamed (a rejected encoder or option), or a failed sample
//    write, ends it silently as before. Each run opens its own recording.
void captureLoopFFmpeg(const FFmpegConfig& config, capture::Grabber& grabber,
                       const std::function<int64_t()>& currentDisplay, rtc::VideoTrack& track,
                       StopSignal& stop);

}  // namespace qr::video
