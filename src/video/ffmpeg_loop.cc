#include "video/ffmpeg_loop.h"

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "base/ticker.h"
#include "proc/child.h"
#include "video/ffmpeg_reader.h"
#include "video/frame_writer.h"
#include "video/grab_i420.h"
#include "video/i420.h"
#include "video/pipe_writer.h"

namespace qr::video {
namespace {

using Clock = std::chrono::steady_clock;

// The frames ffmpeg is fed, one at a time into a picture kept for the whole
// loop (grabI420()), so ffmpeg neither reads four bytes a pixel nor
// converts them again.
class FrameSource {
  public:
    FrameSource(const FFmpegConfig& config, capture::Grabber& grabber,
                const std::function<int64_t()>& currentDisplay)
        : config_(config), grabber_(grabber), currentDisplay_(currentDisplay) {}

    // Grabs currentDisplay() afresh into picture(); false (the picture
    // unspecified) when the grab failed or memory ran out.
    bool next() {
        auto made = grabI420(grabber_, currentDisplay_(), config_.maxWidth, picture_);
        return made && *made;
    }
    const I420& picture() const { return picture_; }

  private:
    const FFmpegConfig& config_;
    capture::Grabber& grabber_;
    const std::function<int64_t()>& currentDisplay_;
    I420 picture_;
};

// Until a grab succeeds (true, the frame in source.picture()) or the stop
// signal (false).
bool firstFrame(FrameSource& source, StopSignal& stop) {
    for (;;) {
        if (stop.raised()) return false;
        if (source.next()) return true;
        if (stop.waitFor(kFirstFrameRetry)) return false;
    }
}

// ffmpeg while it runs, and what goes with it; the destructor is every way
// out, in this order: close the input, SIGKILL, reap, join the reader.
class Running {
  public:
    Running(proc::Child child, StopSignal& stop)
        : child_(std::move(child)), input_(child_.takeStdin(), &stop) {}
    ~Running() { finish(); }
    // Every way out; the exit status of ffmpeg (its own, when it had died).
    proc::ExitStatus finish() {
        if (finished_) return status_;
        finished_ = true;
        input_.close();
        child_.kill(proc::KillTarget::Process);
        status_ = child_.wait();
        if (reader_.joinable()) reader_.join();
        return status_;
    }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    UniqueFd takeOutput() { return child_.takeStdout(); }
    void startReader(std::thread reader) { reader_ = std::move(reader); }
    PipeWriter& input() { return input_; }

  private:
    proc::Child child_;
    PipeWriter input_;
    std::thread reader_;
    bool finished_ = false;
    proc::ExitStatus status_;
};

std::string describe(const proc::ExitStatus& st) {
    return st.signal != 0 ? "signal " + std::to_string(st.signal)
                          : "exit status " + std::to_string(st.code);
}

// How one ffmpeg run ended.
struct RunEnd {
    ReaderOutcome reader;
    proc::ExitStatus status;
    // A frame of another size ended the run; it is in the source's picture.
    bool resized = false;
};

// From the source's picture on, until the stop signal, a failed write, or a
// frame whose fitted size is not w x h (true; left in the source for the
// next run).
bool streamFrames(const FFmpegConfig& config, FrameSource& source, StopSignal& stop, int64_t w,
                  int64_t h, PipeWriter& input) {
    Ticker ticker(config.frameGap);
    if (writeFrame(input, source.picture())) return false;
    while (ticker.wait(stop) == Ticker::Wake::Tick) {
        if (!source.next()) continue;
        const I420& picture = source.picture();
        if (picture.width != w || picture.height != h) return true;
        if (writeFrame(input, picture)) return false;
    }
    return false;
}

}  // namespace

std::vector<std::string> ffmpegArgs(const FFmpegConfig& config, int64_t w, int64_t h) {
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "rawvideo",
            "-pixel_format",
            "yuv420p",
            "-video_size",
            std::to_string(w) + "x" + std::to_string(h),
            "-framerate",
            std::to_string(config.fps),
            "-i",
            "pipe:0",
            "-an",
            "-c:v",
            config.encoder,
            "-pix_fmt",
            "yuv420p",
            "-profile:v",
            "baseline",
            "-preset",
            "ultrafast",
            "-tune",
            "zerolatency",
            "-g",
            std::to_string(2 * config.fps),
            "-bf",
            "0",
            "-bsf:v",
            "h264_metadata=aud=insert",
            "-f",
            "h264",
            "pipe:1"};
}

namespace {

// One ffmpeg from start to end; nullopt when it could not be started (logged).
std::optional<RunEnd> runOnce(const FFmpegConfig& config, FrameSource& source,
                              const std::function<int64_t()>& currentDisplay,
                              rtc::VideoTrack& track, StopSignal& stop) {
    const int64_t w = source.picture().width, h = source.picture().height;
    proc::Spec launch;
    launch.program = config.bin;
    launch.args = ffmpegArgs(config, w, h);
    launch.in = proc::Stream::Pipe;
    launch.out = proc::Stream::Pipe;
    launch.err = proc::Stream::Null;
    proc::Spawned spawned = proc::spawn(launch);
    switch (spawned.failed) {
        case proc::SpawnStep::None:
            break;
        case proc::SpawnStep::StdinPipe:
            log::printf("ffmpeg stdin: {}", Error::sys("pipe", spawned.error).text());
            return std::nullopt;
        case proc::SpawnStep::StdoutPipe:
            log::printf("ffmpeg stdout: {}", Error::sys("pipe", spawned.error).text());
            return std::nullopt;
        default:
            log::printf("ffmpeg start ({}): {}", config.bin, spawned.toError(launch).text());
            return std::nullopt;
    }
    log::printf("streaming display {} (h264 via ffmpeg {}, {}x{})", currentDisplay(),
                config.encoder, w, h);

    Running running(std::move(spawned.child), stop);
    ReaderSettings settings;
    settings.frameGap = config.frameGap;
    settings.openRecording = [rec = config.recording] { return openRecording(rec); };
    RunEnd end;
    try {
        running.startReader(
            std::thread([out = running.takeOutput(), &track, &stop, settings, &end]() mutable {
                setThreadName("qr-ffmpeg-rd");
                end.reader = ffmpegReader(std::move(out), track, stop, settings);
            }));
    } catch (const std::system_error& e) {
        log::printf("ffmpeg reader: {}", e.what());
        return std::nullopt;
    }
    end.resized = streamFrames(config, source, stop, w, h, running.input());
    end.status = running.finish();
    return end;
}

}  // namespace

void captureLoopFFmpeg(const FFmpegConfig& config, capture::Grabber& grabber,
                       const std::function<int64_t()>& currentDisplay, rtc::VideoTrack& track,
                       StopSignal& stop) {
    FrameSource source(config, grabber, currentDisplay);
    if (!firstFrame(source, stop)) return;
    std::deque<Clock::time_point> restarts;
    for (;;) {
        std::optional<RunEnd> end = runOnce(config, source, currentDisplay, track, stop);
        if (!end || stop.raised()) return;
        if (end->resized && end->reader.end != ReaderOutcome::End::SampleFailed) {
            // Another size: a new ffmpeg for it, whose first frame is a key
            // frame with the new parameter sets. Not a death.
            continue;
        }
        // A broken track, or an ffmpeg that never streamed (an encoder or an
        // option it rejects): another ffmpeg would fare no better.
        if (end->reader.end == ReaderOutcome::End::SampleFailed || end->reader.samples == 0) return;
        const auto now = Clock::now();
        while (!restarts.empty() && now - restarts.front() >= kRestartWindow) restarts.pop_front();
        if (restarts.size() >= kMaxRestarts) {
            log::printf("ffmpeg died ({}) — restarted {} times within a minute, video stops",
                        describe(end->status), kMaxRestarts);
            return;
        }
        restarts.push_back(now);
        log::printf("ffmpeg died ({}) — restarting", describe(end->status));
        // From a fresh grab: the viewer's decoder goes on with the new
        // stream's first key frame.
        if (!firstFrame(source, stop)) return;
    }
}

}  // namespace qr::video
