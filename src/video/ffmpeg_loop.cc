#include "video/ffmpeg_loop.h"

#include <new>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/thread_name.h"
#include "base/ticker.h"
#include "capture/scale.h"
#include "proc/child.h"
#include "video/ffmpeg_reader.h"
#include "video/frame_writer.h"
#include "video/pipe_writer.h"

namespace qr::video {
namespace {

using capture::FramePtr;

// Until a grab succeeds or the stop signal; null at the stop signal.
FramePtr firstFrame(const FFmpegConfig& config, capture::Grabber& grabber,
                    const std::function<int64_t()>& currentDisplay, StopSignal& stop) {
    for (;;) {
        if (stop.raised()) return nullptr;
        auto shot = grabber.grab(currentDisplay());
        if (shot) return capture::downscale(*shot, config.maxWidth, capture::Even::Yes);
        if (stop.waitFor(kFirstFrameRetry)) return nullptr;
    }
}

// ffmpeg while it runs, and what goes with it; the destructor is every way
// out, in this order: close the input, SIGKILL, reap, join the reader.
class Running {
  public:
    Running(proc::Child child, StopSignal& stop)
        : child_(std::move(child)), input_(child_.takeStdin(), &stop) {}
    ~Running() {
        input_.close();
        child_.kill(proc::KillTarget::Process);
        child_.wait();
        if (reader_.joinable()) reader_.join();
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
};

void streamFrames(const FFmpegConfig& config, capture::Grabber& grabber,
                  const std::function<int64_t()>& currentDisplay, StopSignal& stop,
                  const capture::Frame& first, int64_t w, int64_t h, PipeWriter& input) {
    Ticker ticker(config.frameGap);
    if (writeFrame(input, first)) return;
    while (ticker.wait(stop) == Ticker::Wake::Tick) {
        auto shot = grabber.grab(currentDisplay());
        if (!shot) continue;
        FramePtr frame;
        try {
            frame = capture::scaleTo(*shot, w, h);
        } catch (const std::bad_alloc&) {
            continue;  // this tick is lost; the next may fare better
        }
        if (writeFrame(input, *frame)) return;
    }
}

}  // namespace

std::vector<std::string> ffmpegArgs(const FFmpegConfig& config, int64_t w, int64_t h) {
    return {"-hide_banner",
            "-loglevel",
            "error",
            "-f",
            "rawvideo",
            "-pixel_format",
            "rgba",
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

void captureLoopFFmpeg(const FFmpegConfig& config, capture::Grabber& grabber,
                       const std::function<int64_t()>& currentDisplay, rtc::VideoTrack& track,
                       StopSignal& stop) {
    FramePtr first = firstFrame(config, grabber, currentDisplay, stop);
    if (!first) return;
    const int64_t w = first->width(), h = first->height();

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
            return;
        case proc::SpawnStep::StdoutPipe:
            log::printf("ffmpeg stdout: {}", Error::sys("pipe", spawned.error).text());
            return;
        default:
            log::printf("ffmpeg start ({}): {}", config.bin, spawned.toError(launch).text());
            return;
    }
    log::printf("streaming display {} (h264 via ffmpeg {}, {}x{})", currentDisplay(),
                config.encoder, w, h);

    Running running(std::move(spawned.child), stop);
    ReaderSettings settings;
    settings.frameGap = config.frameGap;
    settings.openRecording = [rec = config.recording] { return openRecording(rec); };
    try {
        running.startReader(
            std::thread([out = running.takeOutput(), &track, &stop, settings]() mutable {
                setThreadName("qr-ffmpeg-rd");
                ffmpegReader(std::move(out), track, stop, settings);
            }));
    } catch (const std::system_error& e) {
        log::printf("ffmpeg reader: {}", e.what());
        return;
    }
    streamFrames(config, grabber, currentDisplay, stop, *first, w, h, running.input());
}

}  // namespace qr::video
