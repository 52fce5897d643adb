// The H.264 pipeline through ffmpeg at 1600x900 and 30 fps: grab 1920x1080
// from Xvfb, scale, pipe raw yuv420p into ffmpeg (libx264), cut the access
// units and hand them to a track. Reports the frames per second delivered
// to the track and the CPU per frame of the agent (its own threads only),
// of its ffmpeg and of the X server, against one ffmpeg that does the same
// job alone (x11grab, scale, libx264 with the same settings), measured in
// the same run over the same desktop (goal: agent + its ffmpeg at most
// ffmpeg alone); and the in-process back end (grab,
// scale, libyuv to I420, libx264 in the agent) at the bit rate the ffmpeg
// runs produced, against agent + ffmpeg child (goal: at most 0.6 of its CPU
// per frame), and against itself fed RGBA frames that the encoder converts
// (goal: below 1.0 of that).
//
// Usage: ffmpeg_pipe_bench [seconds]   (starts its own Xvfb; prints a table)
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/stop_signal.h"
#include "base/thread_name.h"
#include "capture/scale.h"
#include "capture/x11_grabber.h"
#include "proc/child.h"
#include "rtc/video_track.h"
#include "support/children.h"
#include "support/xvfb.h"
#include "video/access_unit_cutter.h"
#include "video/encoder.h"
#include "video/ffmpeg_loop.h"
#include "video/h264_loop.h"
#include "video/i420.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Counts what reaches the track.
class CountingTrack final : public qr::rtc::VideoTrack {
  public:
    std::string id() const override { return "video"; }
    std::string streamId() const override { return "screen"; }
    qr::Error writeSample(std::span<const uint8_t> au, int64_t) override {
        samples.fetch_add(1);
        bytes.fetch_add(au.size());
        return {};
    }
    qr::rtc::VideoTrackStats stats() const override { return {}; }
    qr::rtc::VideoCodec codec() const override { return qr::rtc::VideoCodec::H264; }
    void onKeyFrameRequest(std::function<void()>) override {}
    std::atomic<uint64_t> samples{0}, bytes{0};
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double selfCpu() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec +
           ru.ru_stime.tv_usec / 1e6;
}

// User + system time of another process, from /proc.
double procCpu(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Voluntary and involuntary context switches of every thread of `pid` (0:
// this process), from /proc/PID/task/*/status.
uint64_t contextSwitches(pid_t pid) {
    const std::string tasks =
        pid == 0 ? std::string("/proc/self/task") : "/proc/" + std::to_string(pid) + "/task";
    DIR* d = ::opendir(tasks.c_str());
    if (!d) return 0;
    uint64_t sum = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.find("ctxt_switches:") != std::string::npos)
                sum += std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
    }
    ::closedir(d);
    return sum;
}

// Voluntary context switches (the thread waited) of this process's threads
// named `name`.
uint64_t waitsOf(const std::string& name) {
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return 0;
    uint64_t sum = 0;
    while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/status");
        std::string line, thread;
        uint64_t waits = 0;
        while (std::getline(in, line)) {
            if (line.rfind("Name:", 0) == 0) thread = line.substr(line.find_first_not_of(" \t", 5));
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                waits = std::strtoull(line.substr(line.find(':') + 1).c_str(), nullptr, 10);
        }
        if (thread == name) sum += waits;
    }
    ::closedir(d);
    return sum;
}

// Our child whose command name is `comm`; -1 when none.
pid_t childNamed(const std::string& comm) {
    std::vector<pid_t> all = qr::testsupport::childrenNamed(comm);
    return all.empty() ? -1 : all.front();
}

struct Window {
    double wall = 0, agent = 0, ffmpeg = 0, xserver = 0;
    uint64_t frames = 0, bytes = 0;
    uint64_t agentSwitches = 0, ffmpegSwitches = 0;
    uint64_t loopWaits = 0, readerWaits = 0;
};

struct Snapshot {
    Clock::time_point at;
    double agent, ffmpeg, xserver;
    uint64_t frames, bytes;
    uint64_t agentSwitches, ffmpegSwitches;
    uint64_t loopWaits, readerWaits;
};

// The name the bench gives the thread its capture loop runs on.
constexpr const char* kLoopThread = "qr-ffmpeg-loop";

Snapshot snap(pid_t ffmpeg, pid_t xserver, const CountingTrack& track) {
    return {Clock::now(),         selfCpu(),
            procCpu(ffmpeg),      procCpu(xserver),
            track.samples.load(), track.bytes.load(),
            contextSwitches(0),   ffmpeg > 0 ? contextSwitches(ffmpeg) : 0,
            waitsOf(kLoopThread), waitsOf("qr-ffmpeg-rd")};
}

Window between(const Snapshot& a, const Snapshot& b) {
    return {seconds(b.at - a.at),
            b.agent - a.agent,
            b.ffmpeg - a.ffmpeg,
            b.xserver - a.xserver,
            b.frames - a.frames,
            b.bytes - a.bytes,
            b.agentSwitches - a.agentSwitches,
            b.ffmpegSwitches - a.ffmpegSwitches,
            b.loopWaits - a.loopWaits,
            b.readerWaits - a.readerWaits};
}

constexpr auto kWarmUp = 2s;

// Ours: captureLoopFFmpeg over the X11 grabber.
Window runOurs(const std::string& display, pid_t xserver, std::chrono::seconds measure) {
    qr::capture::X11Grabber grabber(
        qr::capture::X11Grabber::Options{display, qr::capture::X11Grabber::Shm::Auto});
    CountingTrack track;
    qr::video::FFmpegConfig c;
    c.fps = 30;
    c.frameGap = std::chrono::nanoseconds(1'000'000'000 / 30);
    auto stop = qr::StopSignal::make();
    std::thread loop([&] {
        qr::setThreadName(kLoopThread);
        qr::video::captureLoopFFmpeg(
            c, grabber, [] { return 0; }, track, *stop);
    });
    std::this_thread::sleep_for(kWarmUp);
    pid_t ff = childNamed("ffmpeg");
    Snapshot a = snap(ff, xserver, track);
    std::this_thread::sleep_for(measure);
    Snapshot b = snap(ff, xserver, track);
    stop->raise();
    loop.join();
    return between(a, b);
}

// The platform's encoders fed RGBA frames: the loop grabs, fits and hands
// over RGBA, which the encoder converts itself (the in-process path before
// it took I420 from the loop), kept for the comparison.
class RgbaInput final : public qr::vencode::EncoderFactory {
  public:
    explicit RgbaInput(qr::vencode::Settings s) : encoders_(s) {}
    qr::Result<qr::vencode::EncoderPtr> create(int64_t w, int64_t h) override {
        return encoders_.create(w, h);
    }
    bool takesI420() const override { return false; }

  private:
    qr::vencode::PlatformEncoders encoders_;
};

// The in-process back end: captureLoopH264 over the X11 grabber with
// libx264 at `bitsPerSecond`, fed I420 by the loop or (`rgba`) RGBA.
Window runInProcess(const std::string& display, pid_t xserver, std::chrono::seconds measure,
                    int64_t bitsPerSecond, bool rgba = false) {
    qr::capture::X11Grabber grabber(
        qr::capture::X11Grabber::Options{display, qr::capture::X11Grabber::Shm::Auto});
    CountingTrack track;
    qr::video::H264LoopConfig c;
    c.frameGap = std::chrono::nanoseconds(1'000'000'000 / 30);
    const qr::vencode::Settings settings{30, bitsPerSecond, qr::vencode::kDefaultMaxBitrate};
    qr::vencode::PlatformEncoders i420(settings);
    RgbaInput frames(settings);
    qr::vencode::EncoderFactory& encoders = rgba ? static_cast<qr::vencode::EncoderFactory&>(frames)
                                                 : static_cast<qr::vencode::EncoderFactory&>(i420);
    auto stop = qr::StopSignal::make();
    std::thread loop([&] {
        qr::video::captureLoopH264(
            c, grabber, [] { return 0; }, encoders, track, *stop);
    });
    std::this_thread::sleep_for(kWarmUp);
    Snapshot a = snap(-1, xserver, track);
    std::this_thread::sleep_for(measure);
    Snapshot b = snap(-1, xserver, track);
    stop->raise();
    loop.join();
    Window w = between(a, b);
    w.ffmpeg = 0;
    return w;
}

// The agent's ffmpeg arguments (ffmpegArgs() at 30 fps and 1600x900) with
// their input, raw frames on stdin, swapped for x11grab of the whole desktop
// and the scale to 1600x900: the same encoder settings, ffmpeg's own grab.
std::vector<std::string> aloneArgs(const std::string& display) {
    qr::video::FFmpegConfig c;
    c.fps = 30;
    std::vector<std::string> agent = qr::video::ffmpegArgs(c, 1600, 900);
    auto input = std::find(agent.begin(), agent.end(), "-f");
    auto output = std::find(input, agent.end(), "pipe:0");
    if (output == agent.end()) return {};
    std::vector<std::string> args(agent.begin(), input);
    args.insert(args.end(), {"-nostdin", "-f", "x11grab", "-framerate", "30", "-video_size",
                             "1920x1080", "-i", display + "+0,0", "-vf", "scale=1600:900"});
    args.insert(args.end(), output + 1, agent.end());
    return args;
}

// ffmpeg alone, with the same encoder settings.
Window runAlone(const std::string& display, pid_t xserver, std::chrono::seconds measure) {
    qr::proc::Spec launch;
    launch.program = "ffmpeg";
    launch.args = aloneArgs(display);
    launch.out = qr::proc::Stream::Pipe;
    qr::proc::Spawned spawned = qr::proc::spawn(launch);
    if (!spawned) return {};
    qr::UniqueFd out = spawned.child.takeStdout();
    CountingTrack track;
    std::thread reader([&] {
        qr::video::AccessUnitCutter cutter;
        std::vector<uint8_t> buf(65'536);
        for (;;) {
            ssize_t n = ::read(out.get(), buf.data(), buf.size());
            if (n <= 0) return;
            cutter.feed(std::span(buf.data(), static_cast<size_t>(n)),
                        [&](std::vector<uint8_t>&& u) { return !track.writeSample(u, 0); });
        }
    });
    std::this_thread::sleep_for(kWarmUp);
    pid_t ff = spawned.child.pid();
    Snapshot a = snap(ff, xserver, track);
    std::this_thread::sleep_for(measure);
    Snapshot b = snap(ff, xserver, track);
    spawned.child.kill();
    spawned.child.wait();
    reader.join();
    Window w = between(a, b);
    w.agent = 0;  // the bench's reader thread, not part of the job
    w.agentSwitches = 0;
    return w;
}

// The agent's share without ffmpeg: grab, scale to 1600x900 and convert to
// I420 on one thread, as the loop does per frame; CPU ms per frame.
double grabAndScale(const std::string& display, int frames) {
    qr::capture::X11Grabber grabber(
        qr::capture::X11Grabber::Options{display, qr::capture::X11Grabber::Shm::Auto});
    qr::video::I420 picture;
    auto step = [&] {
        (void)grabber.grabView(0, [&](const qr::capture::PixelView& v) {
            qr::video::toI420Fast(v, 1600, 900, picture);
        });
    };
    step();
    double before = selfCpu();
    for (int i = 0; i < frames; ++i) step();
    return (selfCpu() - before) * 1000 / frames;
}

void print(const char* name, const Window& w) {
    double f = w.frames > 0 ? static_cast<double>(w.frames) : 1;
    std::printf(
        "  %-28s %6.2f fps | CPU ms/frame: agent %6.3f  ffmpeg %6.3f  X server %6.3f  "
        "total %6.3f | %6.1f KiB/frame | context switches/frame: agent %5.1f  ffmpeg %5.1f\n",
        name, w.frames / w.wall, w.agent * 1000 / f, w.ffmpeg * 1000 / f, w.xserver * 1000 / f,
        (w.agent + w.ffmpeg + w.xserver) * 1000 / f, w.bytes / f / 1024,
        static_cast<double>(w.agentSwitches) / f, static_cast<double>(w.ffmpegSwitches) / f);
    if (w.loopWaits > 0)
        std::printf(
            "  %-28s waits per frame: capture loop %.2f (tick, X round trips, full pipe), ffmpeg "
            "reader %.2f\n",
            "", static_cast<double>(w.loopWaits) / f, static_cast<double>(w.readerWaits) / f);
}

}  // namespace

int main(int argc, char** argv) {
    std::chrono::seconds measure(argc > 1 ? std::max(3, std::atoi(argv[1])) : 10);
    qr::testsupport::Xvfb server;
    if (!server.start({"1920x1080x24", {}, false})) {
        std::fprintf(stderr, "ffmpeg_pipe_bench: Xvfb did not start\n");
        return 1;
    }
    qr::testsupport::DesktopHelper helper;
    if (!helper.start(server.name()) || !helper.command("pattern 0 0 1920 1080 7").empty()) {
        std::fprintf(stderr, "ffmpeg_pipe_bench: could not draw the desktop\n");
        return 1;
    }
    pid_t xserver = childNamed("Xvfb");
    // The moving square: what changes between frames, the same for both.
    std::atomic<bool> moving{true};
    std::thread mover([&] {
        int i = 0;
        while (moving.load()) {
            int x = (i * 17) % 1700, y = (i * 7) % 860;
            const char* colour = i % 2 ? "E01414" : "14E014";
            helper.command("fill " + std::to_string(x) + " " + std::to_string(y) + " 200 200 " +
                           colour);
            ++i;
            std::this_thread::sleep_for(33ms);
        }
    });
    qr::log::Capture quiet([](std::string_view) {});

    Window ours = runOurs(server.name(), xserver, measure);
    Window alone = runAlone(server.name(), xserver, measure);
    Window ours2 = runOurs(server.name(), xserver, measure);
    // The in-process encoder at the rate ffmpeg's CRF gave the same desktop.
    const double ffmpegRate = 8.0 * static_cast<double>(ours.bytes + ours2.bytes) /
                              std::max(1e-9, ours.wall + ours2.wall);
    // RGBA into the encoder and I420 from the loop, twice each, in turn.
    Window rgba1 =
        runInProcess(server.name(), xserver, measure, static_cast<int64_t>(ffmpegRate), true);
    Window inProcess =
        runInProcess(server.name(), xserver, measure, static_cast<int64_t>(ffmpegRate));
    Window rgba2 =
        runInProcess(server.name(), xserver, measure, static_cast<int64_t>(ffmpegRate), true);
    Window inProcess2 =
        runInProcess(server.name(), xserver, measure, static_cast<int64_t>(ffmpegRate));
    double steps = grabAndScale(server.name(), 120);
    moving = false;
    mover.join();

    std::printf(
        "ffmpeg_pipe_bench: 1920x1080 desktop -> 1600x900 H.264 at fps 30, a 200x200 square "
        "moving at 30 fps, %lld s windows after %lld s warm-up\n",
        static_cast<long long>(measure.count()), static_cast<long long>(kWarmUp.count()));
    print("ours (grab, pipe, ffmpeg) #1", ours);
    print("ffmpeg x11grab alone", alone);
    print("ours #2", ours2);
    std::printf(
        "  grab + scale to 1600x900 + I420 alone, one thread: %.3f ms CPU/frame (the rest of "
        "the agent's share is the pipe and the reader)\n",
        steps);
    for (const Window* w : {&ours, &ours2})
        if (w->ffmpeg > 0 && alone.ffmpeg > 0) {
            const double ratio = (w->agent + w->ffmpeg) / w->frames / (alone.ffmpeg / alone.frames);
            std::printf(
                "  ratios: agent/its ffmpeg %.2f; (agent + its ffmpeg)/ffmpeg alone %.2f (goal <= "
                "1.00)%s; with the X server %.2f\n",
                w->agent / w->ffmpeg, ratio, ratio <= 1.0 ? "" : "  ** above the goal **",
                (w->agent + w->ffmpeg + w->xserver) / w->frames /
                    ((alone.ffmpeg + alone.xserver) / alone.frames));
        }
    print("in-process, RGBA entry #1", rgba1);
    print("in-process (grab, libx264)", inProcess);
    print("in-process, RGBA entry #2", rgba2);
    print("in-process #2", inProcess2);
    auto perFrame = [](const Window& w) {
        return w.agent * 1000 / std::max<double>(1, static_cast<double>(w.frames));
    };
    for (auto [i420, rgba] : {std::pair{&inProcess, &rgba1}, std::pair{&inProcess2, &rgba2}})
        std::printf(
            "  in-process, I420 from the loop against RGBA into the encoder: %.3f against %.3f ms "
            "CPU/frame: %.2fx (goal < 1.00x)%s\n",
            perFrame(*i420), perFrame(*rgba), perFrame(*i420) / std::max(1e-9, perFrame(*rgba)),
            perFrame(*i420) < perFrame(*rgba) ? "" : "  ** not below **");
    const double pipeCpu = (ours.agent + ours.ffmpeg + ours2.agent + ours2.ffmpeg) /
                           std::max<double>(1, static_cast<double>(ours.frames + ours2.frames));
    const double inCpu =
        inProcess.agent / std::max<double>(1, static_cast<double>(inProcess.frames));
    std::printf(
        "  in-process at %.0f kbit/s (ffmpeg's rate): %.3f ms CPU/frame against agent + ffmpeg "
        "child %.3f ms: %.2fx (goal <= 0.60x)%s\n",
        ffmpegRate / 1000, inCpu * 1000, pipeCpu * 1000, pipeCpu > 0 ? inCpu / pipeCpu : 0,
        pipeCpu > 0 && inCpu / pipeCpu <= 0.6 ? "" : "  ** above the goal **");
    helper.stop();
    return 0;
}
