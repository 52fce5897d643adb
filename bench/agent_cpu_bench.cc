// CPU of the whole agent streaming a changing 1920x1080 desktop: the real
// program (bin/quorvale-remote) registered with the real signaling server,
// watched by the operator console in headless Chromium (console_e2e.mjs
// "stream"), as JPEG frames, as H.264 from the in-process encoder and as
// H.264 through the ffmpeg child, each at 5, 15 and 30 fps. The agent's
// figure is utime + stime from /proc (with its children's for the ffmpeg
// back end) over a steady window; the viewer, the server and the X server
// are not counted. Beside it, measured in the same run on the same desktop
// and at the same pace of 30 frames a second, the per-frame cost of the
// path in this process: grab (and conversion), scale to 1600x900 and
// encode (JPEG q55; I420 from the grab's view and libx264 through the
// agent's encoder, as its loop does, for each H.264 back end at the bit
// rate its stream had at 30 fps: ffmpeg's CRF makes its own). Goal: the
// whole agent at 30 fps at most 1.2 x 30 x one frame's cost.
//
// The desktop: a desktop-like picture with a 480x270 noise area ("video")
// repainted by the desktop helper about every 10 ms, so that every frame
// differs from the one before.
//
// With QR_AGENT_CPU_LOAD=busy (one busy thread per core but one) or
// QR_AGENT_CPU_LOAD=N (N busy threads) everything runs a second time with
// those threads of this process spinning; their CPU is in no figure.
//
// Run inside `unshare -n` with lo up:  agent_cpu_bench [WINDOW_SECONDS]
#include <dirent.h>
#include <fmt/core.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "capture/jpeg.h"
#include "capture/scale.h"
#include "capture/x11_grabber.h"
#include "server_process.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"
#include "video/encoder.h"
#include "video/grab_i420.h"
#include "video/i420.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using qr::testsupport::Child;
using qr::testsupport::Output;
using qr::testsupport::Stream;

constexpr auto kWarmUp = 2s;
constexpr int kFloorFps = 30;
constexpr int kFloorFrames = 90;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// utime + stime of a process (or, under /proc/self/task, a thread) in
// seconds; -1 when it is gone.
double statCpu(const std::string& statPath) {
    std::ifstream in(statPath);
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atof(field.c_str());
        if (i == 15) stime = std::atof(field.c_str());
    }
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double processCpu(pid_t pid) { return statCpu("/proc/" + std::to_string(pid) + "/stat"); }

// The children of `parent`, from /proc.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(pid);
    }
    ::closedir(d);
    return out;
}

std::set<pid_t> ownThreads() {
    std::set<pid_t> out;
    DIR* d = ::opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = ::readdir(d))
        if (pid_t tid = static_cast<pid_t>(std::atoi(e->d_name)); tid > 0) out.insert(tid);
    ::closedir(d);
    return out;
}

double threadsCpu(const std::set<pid_t>& tids) {
    double sum = 0;
    for (pid_t t : tids)
        sum += std::max(0.0, statCpu("/proc/self/task/" + std::to_string(t) + "/stat"));
    return sum;
}

// The desktop: capture_bench's picture, and a noise area repainted with a
// new seed every tick on the helper's connection.
bool drawDesktop(qr::testsupport::DesktopHelper& h) {
    std::vector<std::string> cmds = {
        "fill 0 0 1920 1080 2E3440",    "fill 0 1040 1920 40 1B1F27",
        "fill 100 80 900 620 ECEFF4",   "fill 100 80 900 28 4C566A",
        "fill 1050 150 780 500 FFFFFF", "fill 300 760 1300 240 D8DEE9"};
    for (int y = 130; y < 680; y += 18)
        for (int x = 130; x < 960; x += 97)
            cmds.push_back(fmt::format("fill {} {} {} 9 3B4252", x, y, 60 + (x * y) % 30));
    for (int i = 0; i < 64; ++i)
        cmds.push_back(fmt::format("fill {} 780 20 200 {:02X}{:02X}{:02X}", 320 + i * 20,
                                   40 + i * 3, 60 + i * 2, 120 + i));
    for (const auto& c : cmds)
        if (!h.command(c).empty()) return false;
    return true;
}

class ChangingDesktop {
  public:
    explicit ChangingDesktop(qr::testsupport::DesktopHelper& h) : helper_(h) {
        thread_ = std::jthread([this](std::stop_token stop) {
            for (unsigned seed = 1; !stop.stop_requested(); ++seed) {
                if (!helper_.command(fmt::format("pattern 1150 260 480 270 {}", seed)).empty())
                    failed_ = true;
                std::this_thread::sleep_for(10ms);
            }
        });
    }
    bool failed() const { return failed_.load(); }

  private:
    qr::testsupport::DesktopHelper& helper_;
    std::atomic<bool> failed_{false};
    std::jthread thread_;  // last: stopped and joined first
};

// Busy threads of this process: the machine's other cores loaded.
class Load {
  public:
    explicit Load(int threads) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([](std::stop_token stop) {
                volatile uint64_t x = 0;
                while (!stop.stop_requested())
                    for (int k = 0; k < 100000; ++k) x = x + 1;
            });
    }
    int size() const { return static_cast<int>(threads_.size()); }

  private:
    std::vector<std::jthread> threads_;
};

// Calls `frame` kFloorFrames times at kFloorFps (after a few unmeasured
// calls) and returns the CPU ms per call of this thread and of the threads
// started since `before` (an encoder's own).
template <typename F>
double pacedCpuPerFrame(const std::set<pid_t>& before, F&& frame) {
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / kFloorFps);
    for (int i = 0; i < 5; ++i) {
        frame();
        std::this_thread::sleep_for(gap);
    }
    std::set<pid_t> counted;
    for (pid_t t : ownThreads())
        if (!before.count(t)) counted.insert(t);
    counted.insert(static_cast<pid_t>(::gettid()));
    const double cpu0 = threadsCpu(counted);
    auto next = Clock::now();
    for (int i = 0; i < kFloorFrames; ++i) {
        frame();
        next += gap;
        std::this_thread::sleep_until(next);
    }
    return (threadsCpu(counted) - cpu0) * 1000 / kFloorFrames;
}

// The JPEG path of one frame: grab (SHM and conversion), scale, encode q55.
double jpegFloor(const std::string& display) {
    qr::capture::X11Grabber grabber(
        qr::capture::X11Grabber::Options{display, qr::capture::X11Grabber::Shm::Auto});
    qr::capture::JpegEncoder encoder;
    std::vector<uint8_t> out;
    return pacedCpuPerFrame(ownThreads(), [&] {
        auto shot = grabber.grab(0);
        if (!shot) return;
        auto frame =
            qr::capture::downscale(*shot, qr::capture::kDefaultMaxWidth, qr::capture::Even::No);
        (void)encoder.encode(*frame, 55, out);
    });
}

// The in-process H.264 path of one frame, as its loop takes it: the grab's
// view scaled with even sizes and converted to I420 band by band into a
// kept picture (grabI420), libx264 through the agent's encoder at
// `bitsPerSecond`.
double h264Floor(const std::string& display, int64_t bitsPerSecond) {
    qr::capture::X11Grabber grabber(
        qr::capture::X11Grabber::Options{display, qr::capture::X11Grabber::Shm::Auto});
    auto size = qr::capture::downscaleSize(1920, 1080, qr::capture::kDefaultMaxWidth,
                                           qr::capture::Even::Yes);
    std::set<pid_t> before = ownThreads();
    auto made = qr::vencode::New(
        size.w, size.h,
        qr::vencode::Settings{kFloorFps, bitsPerSecond, qr::vencode::kDefaultMaxBitrate,
                              qr::video::PixelOrder::RGBA});
    if (!made) return -1;
    qr::vencode::EncoderPtr encoder = std::move(*made);
    qr::video::I420 picture;
    bool first = true;
    double ms = pacedCpuPerFrame(before, [&] {
        auto got = qr::video::grabI420(grabber, 0, qr::capture::kDefaultMaxWidth, picture);
        if (!got || !*got) return;
        (void)encoder->encodeI420(qr::video::viewOf(picture), std::exchange(first, false)
                                                                  ? qr::vencode::KeyFrame::Force
                                                                  : qr::vencode::KeyFrame::Auto);
    });
    encoder->close();
    return ms;
}

struct Codec {
    std::string name;
    std::vector<std::string> args;
};

struct Run {
    bool ok = false;
    double wall = 0, agentCpu = 0, childCpu = 0, frames = 0, bytes = 0, viewerSeconds = 0;
    std::string why;
};

// The received counts the viewer prints for "count".
std::optional<Json> received(Child& browser) {
    if (!browser.write("count\n")) return std::nullopt;
    for (;;) {
        auto line = browser.readLine(Output::Out, 15s);
        if (!line) return std::nullopt;
        Json j = Json::parse(*line, nullptr, false);
        if (j.is_object() && j.value("step", "") == "received") return j;
        if (j.is_object() && j.contains("error")) return std::nullopt;
    }
}

double cpuOfChildren(pid_t agent, std::map<pid_t, double>& seen) {
    double sum = 0;
    for (pid_t c : childrenOf(agent)) {
        double t = processCpu(c);
        if (t < 0) continue;
        seen[c] = t;
    }
    for (const auto& [pid, t] : seen) sum += t;
    return sum;
}

class Bench {
  public:
    Bench(qr::testsupport::Xvfb& x, qr::server::test::ServerProcess& server, double window)
        : x_(x), server_(server), window_(window) {}

    Run stream(const Codec& codec, int fps) {
        Run r;
        qr::testsupport::TempDir home("qr-agent-cpu");
        Child::Options o;
        o.err = Stream::Pipe;
        o.ownGroup = true;  // its ffmpeg goes with it
        o.env = {{"HOME", home.path()},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"DISPLAY", x_.name()},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_SESSION_TYPE", std::nullopt},
                 {"http_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"HTTPS_PROXY", std::nullopt},
                 {"NO_AT_BRIDGE", "1"}};
        std::vector<std::string> argv{qr::server::test::kAgentProgram,
                                      "-server",
                                      server_.base(),
                                      "-consent",
                                      "allow",
                                      "-fps",
                                      std::to_string(fps)};
        argv.insert(argv.end(), codec.args.begin(), codec.args.end());
        Child agent(argv, o);
        if (!agent.waitForText(Output::Err, "registered, waiting for viewer", 30s)) {
            r.why = "the agent did not register:\n" + agent.text(Output::Err);
            return r;
        }
        std::smatch m;
        const std::string banner = agent.text(Output::Out);
        if (!std::regex_search(banner, m, std::regex("([0-9]{9})"))) {
            r.why = "no access code in:\n" + banner;
            return r;
        }
        Child::Options bo;
        bo.in = Stream::Pipe;
        bo.err = std::getenv("QR_AGENT_CPU_VERBOSE") ? Stream::Inherit : Stream::Null;
        bo.ownGroup = true;  // killed with its Chromium
        bo.env = {{"TMPDIR", home.path()}};
        Child browser({"/usr/bin/node", std::string(QR_SOURCE_DIR) + "/tests/e2e/console_e2e.mjs",
                       "stream", server_.base() + "/console.html", m[1].str()},
                      bo);
        if (!browser.waitForText(Output::Out, "{\"step\":\"streaming\"}", 90s)) {
            r.why = "the viewer got no frames:\n" + browser.text(Output::Out) + "\nagent:\n" +
                    agent.text(Output::Err);
            return r;
        }
        // The agent's log read while the warm-up passes.
        agent.waitFor(
            Output::Err, [](const std::string&) { return false; }, kWarmUp);
        const pid_t pid = agent.pid();
        std::map<pid_t, double> childCpu;
        const auto t0 = Clock::now();
        const double cpu0 = processCpu(pid), kids0 = cpuOfChildren(pid, childCpu);
        auto got0 = received(browser);
        agent.waitFor(
            Output::Err, [](const std::string&) { return false; },
            std::chrono::duration_cast<Child::Duration>(std::chrono::duration<double>(window_)));
        const auto t1 = Clock::now();
        const double cpu1 = processCpu(pid), kids1 = cpuOfChildren(pid, childCpu);
        auto got1 = received(browser);
        browser.write("leave\n");
        browser.wait(15s);
        if (!got0 || !got1) {
            r.why = "the viewer did not count:\n" + browser.text(Output::Out);
            return r;
        }
        auto sum = [](const Json& j, const char* a, const char* b) {
            return j.value(a, 0.0) + j.value(b, 0.0);
        };
        r.wall = seconds(t1 - t0);
        r.agentCpu = cpu1 - cpu0;
        r.childCpu = kids1 - kids0;
        r.frames =
            sum(*got1, "videoFrames", "jpegFrames") - sum(*got0, "videoFrames", "jpegFrames");
        r.bytes = sum(*got1, "videoBytes", "jpegBytes") - sum(*got0, "videoBytes", "jpegBytes");
        r.viewerSeconds = (got1->value("at", 0.0) - got0->value("at", 0.0)) / 1000;
        r.ok = r.frames > 0 && r.wall > 0 && cpu0 >= 0 && cpu1 >= 0;
        if (!r.ok) r.why = "no frames counted in the window";
        return r;
    }

  private:
    qr::testsupport::Xvfb& x_;
    qr::server::test::ServerProcess& server_;
    double window_;
};

struct Row {
    std::string codec;
    int fps;
    Run run;
    double floorMs;
};

void printRows(const std::vector<Row>& rows) {
    fmt::print("  {:<14} {:>4} {:>9} {:>10} {:>13} {:>14} {:>14} {:>7} {:>9}\n", "codec", "fps",
               "got fps", "KiB/frame", "agent %core", "of it children", "agent ms/frame", "floor",
               "ratio");
    for (const Row& row : rows) {
        const Run& r = row.run;
        if (!r.ok) {
            fmt::print("  {:<14} {:>4}  failed: {}\n", row.codec, row.fps, r.why);
            continue;
        }
        const double cpu = r.agentCpu + r.childCpu;
        const double fpsGot = r.frames / (r.viewerSeconds > 0 ? r.viewerSeconds : r.wall);
        const double perFrame = cpu * 1000 / r.frames;
        fmt::print(
            "  {:<14} {:>4} {:>9.1f} {:>10.1f} {:>12.1f}% {:>13.1f}% {:>14.2f} {:>7.2f} "
            "{:>9.2f}{}\n",
            row.codec, row.fps, fpsGot, r.bytes / r.frames / 1024, 100 * cpu / r.wall,
            100 * r.childCpu / r.wall, perFrame, row.floorMs,
            row.floorMs > 0 ? perFrame / row.floorMs : 0,
            row.fps == 30 ? (row.floorMs > 0 && perFrame / row.floorMs <= 1.2
                                 ? "  (goal <= 1.20: met)"
                                 : "  (goal <= 1.20: ** above **)")
                          : "");
    }
}

void runAll(const std::string& what, qr::testsupport::Xvfb& x,
            qr::server::test::ServerProcess& server, double window) {
    Bench bench(x, server, window);
    const std::vector<Codec> codecs = {
        {"jpeg", {"-codec", "jpeg"}},
        {"h264 vt", {"-codec", "h264", "-h264-backend", "vt"}},
        {"h264 ffmpeg", {"-codec", "h264", "-h264-backend", "ffmpeg"}},
    };
    const auto start = Clock::now();
    const double jpegMs = jpegFloor(x.name());
    std::vector<Row> rows;
    // The H.264 floors: the in-process path at the bit rate each back end's
    // stream had at 30 fps (ffmpeg's CRF gives its own).
    std::map<std::string, std::pair<int64_t, double>> h264Floors;
    for (const Codec& c : codecs) {
        for (int fps : {5, 15, 30}) {
            Run r = bench.stream(c, fps);
            // Keep the server's log pipe from filling.
            server.child().waitFor(
                Output::Err, [](const std::string&) { return false; }, 1ms);
            rows.push_back({c.name, fps, r, c.name == "jpeg" ? jpegMs : -1});
            if (c.name != "jpeg" && fps == 30) {
                const int64_t rate = r.ok ? static_cast<int64_t>(8 * r.bytes / r.wall)
                                          : qr::vencode::kDefaultStartBitrate;
                h264Floors[c.name] = {rate, h264Floor(x.name(), rate)};
            }
        }
    }
    for (Row& row : rows)
        if (row.codec != "jpeg") row.floorMs = h264Floors[row.codec].second;
    fmt::print(
        "{}: floors, one frame in this process at {} fps ({} frames; CPU ms of every thread of "
        "the path): JPEG grab + convert + scale + encode q55 {:.2f} ms",
        what, kFloorFps, kFloorFrames, jpegMs);
    for (const auto& [name, floor] : h264Floors)
        fmt::print("; for {}: grab + scale + in-process libx264 at {:.0f} kbit/s {:.2f} ms", name,
                   static_cast<double>(floor.first) / 1000, floor.second);
    fmt::print("\n");
    printRows(rows);
    fmt::print("  ({:.0f} s)\n", seconds(Clock::now() - start));
}

}  // namespace

int main(int argc, char** argv) {
    const double window = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 8.0;
    int loadThreads = 0;
    if (const char* l = std::getenv("QR_AGENT_CPU_LOAD"); l && *l) {
        // The cores this process may run on, as nproc counts them.
        cpu_set_t set;
        CPU_ZERO(&set);
        const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0
                              ? CPU_COUNT(&set)
                              : static_cast<int>(std::thread::hardware_concurrency());
        loadThreads = std::string(l) == "busy" ? std::max(1, cores - 1) : std::atoi(l);
    }
    qr::log::Capture quiet([](std::string_view) {});
    qr::testsupport::Xvfb x;
    if (!x.start({"1920x1080x24", {}, false})) {
        fmt::print(stderr, "agent_cpu_bench: Xvfb did not start\n");
        return 1;
    }
    qr::testsupport::DesktopHelper helper;
    if (!helper.start(x.name()) || !drawDesktop(helper)) {
        fmt::print(stderr, "agent_cpu_bench: could not draw the desktop\n");
        return 1;
    }
    ChangingDesktop changing(helper);
    qr::server::test::ServerProcess server;
    if (server.port() == 0) {
        fmt::print(stderr, "agent_cpu_bench: the server did not start:\n{}\n", server.log());
        return 1;
    }
    fmt::print(
        "agent_cpu_bench: the agent program streaming a 1920x1080 Xvfb desktop (a 480x270 noise "
        "area repainted every ~10 ms) as 1600x900 to the console in headless Chromium through the "
        "signaling server; agent CPU = utime + stime from /proc (with its ffmpeg child's) over "
        "{:.0f} s after {:.0f} s of streaming; ratio = agent CPU ms/frame / the floor; goal at "
        "30 fps <= 1.20\n",
        window, seconds(kWarmUp));
    runAll("quiet", x, server, window);
    if (loadThreads > 0) {
        Load load(loadThreads);
        runAll(fmt::format("loaded ({} busy threads of this process)", load.size()), x, server,
               window);
    }
    if (changing.failed()) fmt::print("  (the desktop helper failed a repaint)\n");
    return 0;
}
