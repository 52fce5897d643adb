// Context switches per frame of the JPEG stream: the frame loop grabbing a
// 1920x1080 Xvfb desktop and sending on a "frames" channel between two peer
// connections of this layer in one process (agent and viewer alike), at 5
// and 30 fps, counted per thread from /proc/self/task/*/status. The
// reference, measured in the same run, is the same process with the channel
// open and no loop for as long: what wakes up without any frame to move.
// Goals: no thread wakes without work (idle switches per second 0 but for
// timers that are due), and one wake-up per batch rather than per packet:
// streaming switches per frame against the floor of 3 (the loop's tick, the
// agent's sending thread, the viewer's receiving one).
//
// Run inside `unshare -n` with lo up:  jpeg_handoff_bench [SECONDS]
#include <dirent.h>
#include <fmt/core.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "base/stop_signal.h"
#include "base/thread_name.h"
#include "capture/jpeg_loop.h"
#include "capture/x11_grabber.h"
#include "rtc/peer_connection.h"
#include "rtc/testing/testing.h"
#include "support/rtc_pair.h"
#include "support/wait_until.h"
#include "support/xvfb.h"

namespace {

using namespace qr;
using namespace qr::rtc;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Switches per thread name: voluntary ones (the thread waited) under its
// name, involuntary ones (the scheduler took the core away, which on a
// loaded machine says little about the code) under "<name> (preempted)".
using Counts = std::map<std::string, uint64_t>;

Counts switchesByThread() {
    Counts out;
    DIR* d = opendir("/proc/self/task");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string dir = std::string("/proc/self/task/") + e->d_name;
        std::ifstream status(dir + "/status");
        std::string line, name;
        uint64_t waited = 0, preempted = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            const uint64_t n = std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) waited += n;
            if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) preempted += n;
        }
        out[name] += waited;
        out[name + " (preempted)"] += preempted;
    }
    closedir(d);
    return out;
}

// What `after` adds to `before`; a thread that ended in between counts as
// nothing, one that started counts whole.
Counts delta(const Counts& before, const Counts& after) {
    Counts out;
    for (const auto& [name, n] : after) {
        auto it = before.find(name);
        uint64_t was = it == before.end() ? 0 : it->second;
        if (n > was) out[name] = n - was;
    }
    return out;
}

uint64_t total(const Counts& c) {
    uint64_t t = 0;
    for (const auto& [name, n] : c) t += n;
    return t;
}

using qr::testsupport::waitUntil;

struct Pair {
    testsupport::RtcPair link;
    DataChannelPtr frames;
    std::atomic<uint64_t> received{0};

    bool open() {
        link.onRemoteMessage = [this](const Message&) { ++received; };
        if (auto e = link.create("frames"); !e.empty()) {
            fmt::print(stderr, "{}\n", e);
            return false;
        }
        frames = link.agentChannel;
        std::atomic<bool> isOpen{false};
        frames->onOpen([&isOpen] { isOpen = true; });
        std::string e = link.connect();
        bool ok = e.empty() && waitUntil([&] { return isOpen.load(); }, 10s);
        if (!e.empty()) fmt::print(stderr, "{}\n", e);
        frames->onOpen(nullptr);
        return ok;
    }
    void close() {
        link.agent->close();
        link.remote->close();
    }
};

void printThreads(const Counts& c, double frames) {
    for (const auto& [name, n] : c)
        if (n / frames >= 0.05) fmt::print("      {:<18} {:7.2f}\n", name, n / frames);
}

struct Run {
    double perFrame = 0, idlePerPeriod = 0, idlePerSecond = 0;
};

Run measure(Pair& pair, capture::Grabber& grabber, int fps, double secs) {
    const auto gap = std::chrono::nanoseconds(1'000'000'000 / fps);
    const auto span =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(secs));
    Run r;
    // The reference: the same connections, nothing sent.
    Counts idle0 = switchesByThread();
    std::this_thread::sleep_for(span);
    Counts idle = delta(idle0, switchesByThread());
    double periods = secs * fps;

    StopSignal stop;
    uint64_t received0 = pair.received.load();
    Counts run0 = switchesByThread();
    // The loop's thread ends before the last reading: it counts its own.
    uint64_t loopSwitches = 0;
    std::thread loop([&] {
        setThreadName("qr-jpeg-loop");
        capture::captureLoopJPEG(
            grabber, [] { return int64_t{0}; }, capture::JpegLoopSettings{1600, 55, gap}, stop,
            *pair.frames);
        rusage ru{};
        getrusage(RUSAGE_THREAD, &ru);
        loopSwitches = static_cast<uint64_t>(ru.ru_nvcsw + ru.ru_nivcsw);
    });
    std::this_thread::sleep_for(span);
    stop.raise();
    loop.join();
    waitUntil([&] { return pair.frames->bufferedAmount() == 0; }, 5s);
    std::this_thread::sleep_for(100ms);  // the last frame's acknowledgements
    Counts ran = delta(run0, switchesByThread());
    ran["qr-jpeg-loop"] += loopSwitches;
    auto frames = static_cast<double>(pair.received.load() - received0);
    if (frames <= 0) return r;
    r.perFrame = static_cast<double>(total(ran)) / frames;
    r.idlePerPeriod = static_cast<double>(total(idle)) / periods;
    r.idlePerSecond = static_cast<double>(total(idle)) / secs;
    fmt::print(
        "  {} fps, {:.0f} frames in {:.0f} s: {:.2f} switches per frame; idle over the same "
        "time {:.2f} per frame period\n",
        fps, frames, secs, r.perFrame, r.idlePerPeriod);
    fmt::print("    streaming, per frame, by thread:\n");
    printThreads(ran, frames);
    fmt::print("    idle, per frame period, by thread:\n");
    printThreads(idle, periods);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const double secs = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 4.0;
    qr::testsupport::Xvfb server;
    if (!server.start({"1920x1080x24", {}, false})) {
        fmt::print(stderr, "jpeg_handoff_bench: Xvfb did not start\n");
        return 1;
    }
    qr::testsupport::DesktopHelper helper;
    if (!helper.start(server.name()) || helper.command("pattern 0 0 640 360 7") != "") {
        fmt::print(stderr, "jpeg_handoff_bench: could not draw the desktop\n");
        return 1;
    }
    capture::X11Grabber grabber(
        capture::X11Grabber::Options{server.name(), capture::X11Grabber::Shm::Auto});
    Pair pair;
    if (!pair.open()) {
        fmt::print(stderr, "jpeg_handoff_bench: the channel did not open\n");
        return 1;
    }
    // A pooled X connection made and the connection's start-up traffic
    // over, so that neither counts against the frames.
    (void)grabber.grab(0);
    std::this_thread::sleep_for(2s);
    fmt::print(
        "jpeg stream hand-offs: 1920x1080 -> 1600x900 q55 over a channel between two "
        "connections in this process (switches = voluntary + involuntary)\n");
    Run slow = measure(pair, grabber, 5, secs);
    Run fast = measure(pair, grabber, 30, secs);
    pair.close();
    fmt::print(
        "ratios: switches per frame / the floor of 3: 5 fps {:.1f}, 30 fps {:.1f} (goal 1.0: one "
        "wake-up per batch)\n",
        slow.perFrame / 3, fast.perFrame / 3);
    fmt::print(
        "idle switches per second (the references): {:.0f} and {:.0f} (goal: 0 but for "
        "due timers)\n",
        slow.idlePerSecond, fast.idlePerSecond);
    return 0;
}
