// The in-process H.264 back end against the ffmpeg back end (the
// reference, measured in the same run), each streaming a desktop that
// changes all the time (tests/video/viewer_session.h) at 1600x900 to
// headless Chromium:
//   - sample written -> frame presented on loopback at 8 and 30 fps
//     (goal: median <= 30 ms at 30 fps);
//   - the same across a shaped path of 2 Mbit/s and 40 ms round trip, after
//     the first 5 s (goal: p95 <= 300 ms);
//   - the link's utilisation at 2 and 8 Mbit/s: what the shaper let
//     through from 5 s on, against its rate (goal >= 70 %).
//
// Usage: video_link_bench [seconds [loopback|shaped]]   (default 12 s, both; run inside `unshare
// -n` with lo up, as root, after tests/peers/setup)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "video/viewer_session.h"

namespace {

using qr::testpeer::ShapedPath;
using qr::video::testing::Backend;
using qr::video::testing::Figures;
using qr::video::testing::SessionConfig;
using qr::video::testing::ViewerSession;

struct Outcome {
    bool ok = false;
    Figures all, steady;
    double utilisation = -1;  // of the shaper's rate, from 5 s on
    int64_t estimateBps = 0;  // at the end
    int64_t targetBps = 0;    // the encoder's target, at the end
    int64_t sentBps = 0;      // what left over the last second, at the end
};

Outcome run(Backend backend, int fps, std::optional<ShapedPath::Options> path, int seconds) {
    Outcome o;
    auto s = ViewerSession::open(SessionConfig{backend, fps, path});
    if (!s) {
        std::fprintf(stderr, "video_link_bench: %s\n", s.error().text().c_str());
        return o;
    }
    (*s)->startStreaming();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    ShapedPath::Counters at5;
    if ((*s)->path()) at5 = (*s)->path()->outbound();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds - 5));
    if ((*s)->path()) {
        const auto end = (*s)->path()->outbound();
        const double secs =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        o.utilisation = static_cast<double>(end.bytesSent - at5.bytesSent) * 8 /
                        (static_cast<double>(path->rateKbit) * 1000 * secs);
    }
    const auto ours = (*s)->ourStats();
    o.estimateBps = ours.estimateBps;
    o.targetBps = ours.targetBps;
    o.sentBps = ours.sentBps;
    (*s)->stopStreaming();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto shown = (*s)->presented();
    const auto written = (*s)->track().written();
    if (!shown || written.empty()) return o;
    const double first = written.front().wallMs, last = written.back().wallMs + 1;
    o.all = qr::video::testing::figures(written, *shown, first, last);
    o.steady = qr::video::testing::figures(written, *shown, first + 5000, last);
    o.ok = true;
    return o;
}

void line(const char* what, const Outcome& ours, const Outcome& ref) {
    std::printf(
        "%-28s in-process: median %6.1f ms (received %5.1f), p95 %6.1f ms, %3zu of %3zu shown, "
        "freeze %5.0f ms, estimate %5.2f, target %5.2f, sent %5.2f Mbit/s\n"
        "%-28s     ffmpeg: median %6.1f ms (received %5.1f), p95 %6.1f ms, %3zu of %3zu shown, "
        "freeze %5.0f ms\n",
        what, ours.steady.p50, ours.steady.receivedP50, ours.steady.p95, ours.steady.presented,
        ours.steady.written, ours.steady.longestFreeze, static_cast<double>(ours.estimateBps) / 1e6,
        static_cast<double>(ours.targetBps) / 1e6, static_cast<double>(ours.sentBps) / 1e6, "",
        ref.steady.p50, ref.steady.receivedP50, ref.steady.p95, ref.steady.presented,
        ref.steady.written, ref.steady.longestFreeze);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 12;
    if (seconds < 8) seconds = 12;
    // "loopback" or "shaped": only those runs.
    const std::string only = argc > 2 ? argv[2] : "";
    bool ok = true;
    std::printf("(figures from 5 s into each run; -1: nothing shown)\n");
    Outcome open30;
    for (int fps : {8, 30}) {
        if (only == "shaped") break;
        Outcome ours = run(Backend::InProcess, fps, std::nullopt, seconds);
        Outcome ref = run(Backend::FFmpeg, fps, std::nullopt, seconds);
        ok = ok && ours.ok && ref.ok;
        char what[64];
        std::snprintf(what, sizeof what, "loopback, %d fps:", fps);
        line(what, ours, ref);
        if (fps == 30) open30 = ours;
    }
    if (only != "shaped")
        std::printf("goal median <= 30 ms at 30 fps on an open link: %.1f ms, %s\n",
                    open30.steady.p50, open30.ok && open30.steady.p50 <= 30 ? "met" : "NOT met");
    Outcome shaped2;
    for (int64_t kbit : {2000, 8000}) {
        if (only == "loopback") break;
        const ShapedPath::Options path{kbit, 20, 500};
        Outcome ours = run(Backend::InProcess, 15, path, seconds);
        Outcome ref = run(Backend::FFmpeg, 15, path, seconds);
        ok = ok && ours.ok && ref.ok;
        char what[64];
        std::snprintf(what, sizeof what,
                      "%lld Mbit/s, 40 ms, 15 fps:", static_cast<long long>(kbit / 1000));
        line(what, ours, ref);
        std::printf(
            "%-28s link utilisation: in-process %.0f %%, ffmpeg %.0f %% (goal >= 70 %%: %s)\n", "",
            100 * ours.utilisation, 100 * ref.utilisation,
            ours.utilisation >= 0.7 ? "met" : "NOT met");
        if (kbit == 2000) shaped2 = ours;
    }
    if (only != "loopback")
        std::printf(
            "goal p95 <= 300 ms at 2 Mbit/s: %.1f ms, %s\n", shaped2.steady.p95,
            shaped2.ok && shaped2.steady.p95 >= 0 && shaped2.steady.p95 <= 300 ? "met" : "NOT met");
    return ok ? 0 : 1;
}
