// Latency of the video track, sample written -> frame shown in headless
// Chromium on loopback: a 1600x900 libx264 stream (baseline, zerolatency,
// 4 slices, AUDs, as the agent's pipeline encodes) is written at its frame
// rate, each write's wall-clock time kept; the page plays the track in a
// <video> element (chromium_peer.mjs --show-video) and records each frame's
// RTP timestamp and presentation time from requestVideoFrameCallback, as
// wall-clock time on the same machine. A frame's RTP timestamp names its
// sample: timestamps advance by 90000 / fps per sample from the first
// frame's.
//
// Run inside `unshare -n` with lo up:
//   rtc_video_latency_bench [SECONDS [FPS,...]]   (default 10 s at 8 and 30)
// Goal: median <= 40 ms, p95 <= 80 ms, independent of the frame rate.
#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "peers/peer_process.h"
#include "rtc/peer_connection.h"
#include "support/child.h"
#include "support/peer_signaling.h"
#include "support/temp_dir.h"
#include "tools/rtc_probe/access_units.h"
#include "tools/rtc_probe/video_sender.h"

namespace {

using namespace qr;
using namespace qr::rtc;
using namespace std::chrono_literals;
using testpeer::Json;
using testpeer::PeerProcess;
using Bytes = std::vector<uint8_t>;

Bytes encode(const testsupport::TempDir& dir, int fps, int frames) {
    std::string out = dir.file("stream-" + std::to_string(fps) + ".h264");
    testsupport::Child::Options o;
    o.searchPath = true;
    o.err = testsupport::Stream::Pipe;
    testsupport::Child ffmpeg({"ffmpeg",
                               "-hide_banner",
                               "-nostdin",
                               "-loglevel",
                               "error",
                               "-f",
                               "lavfi",
                               "-i",
                               "testsrc2=size=1600x900:rate=" + std::to_string(fps),
                               "-frames:v",
                               std::to_string(frames),
                               "-pix_fmt",
                               "yuv420p",
                               "-c:v",
                               "libx264",
                               "-profile:v",
                               "baseline",
                               "-preset",
                               "veryfast",
                               "-tune",
                               "zerolatency",
                               "-x264-params",
                               "slices=4",
                               "-g",
                               std::to_string(fps * 2),
                               "-bsf:v",
                               "h264_metadata=aud=insert",
                               "-f",
                               "h264",
                               "-y",
                               out},
                              o);
    if (!ffmpeg.started() || ffmpeg.wait(std::chrono::seconds(300)) != 0) {
        fmt::print(stderr, "ffmpeg failed: {}\n", ffmpeg.text(testsupport::Output::Err));
        return {};
    }
    std::ifstream in(out, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    double rank = p * static_cast<double>(v.size() - 1);
    size_t lo = static_cast<size_t>(rank);
    size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (rank - static_cast<double>(lo));
}

struct Latency {
    int fps = 0;
    size_t written = 0, shown = 0;
    size_t offset = 0;  // the sample the first frame shown belongs to
    std::vector<double> shownMs, receivedMs;
    bool ok = false;
};

// Frame j's sample is (rtp_j - rtp_0) / step + k for the first shown
// frame's sample k. A frame is never shown before its sample was written,
// so k is the largest value that keeps every latency at or above zero
// (exact while some frame takes less than one frame interval, always so on
// loopback); normally k = 0.
Latency match(int fps, const std::vector<double>& writtenMs, const Json& frames) {
    Latency r;
    r.fps = fps;
    r.written = writtenMs.size();
    r.shown = frames.size();
    if (frames.empty()) return r;
    const uint32_t step = static_cast<uint32_t>(90000 / fps);
    const uint32_t first = frames[0]["rtpTimestamp"].get<uint32_t>();
    std::vector<size_t> index;
    for (const auto& f : frames) {
        uint32_t d = f["rtpTimestamp"].get<uint32_t>() - first;
        if (d % step != 0) {
            fmt::print(stderr, "frame timestamp {} is off the sample grid\n", d);
            return r;
        }
        index.push_back(d / step);
    }
    size_t k = 0;
    for (;; ++k) {
        bool causal = true;
        for (size_t j = 0; j < frames.size() && causal; ++j) {
            size_t i = index[j] + k + 1;
            if (i >= writtenMs.size() || frames[j]["presentationMs"].get<double>() < writtenMs[i])
                causal = false;
        }
        if (!causal) break;
    }
    r.offset = k;
    for (size_t j = 0; j < frames.size(); ++j) {
        size_t i = index[j] + k;
        if (i >= writtenMs.size()) return r;
        r.shownMs.push_back(frames[j]["presentationMs"].get<double>() - writtenMs[i]);
        if (frames[j]["receiveMs"].is_number())
            r.receivedMs.push_back(frames[j]["receiveMs"].get<double>() - writtenMs[i]);
    }
    r.ok = true;
    return r;
}

Latency run(int fps, int seconds, const testsupport::TempDir& dir) {
    Latency failed;
    failed.fps = fps;
    Bytes stream = encode(dir, fps, fps * seconds);
    probe::VideoPlan plan;
    plan.units = probe::splitAccessUnits(stream);
    plan.fps = fps;
    plan.linger = 1s;
    if (plan.units.empty()) return failed;

    auto created = makeFactory()->create({});
    if (!created) return failed;
    PeerConnectionPtr pc = *created;
    auto track = pc->addVideoTrack({});
    if (!track) {
        fmt::print(stderr, "{}\n", track.error().text());
        return failed;
    }
    std::mutex m;
    std::condition_variable cv;
    bool connected = false, done = false;
    pc->onStateChange([&](PeerState s) {
        std::lock_guard<std::mutex> lock(m);
        if (s == PeerState::Connected) connected = true;
        cv.notify_all();
    });
    testsupport::PeerSignaling signaling(pc);
    PeerProcess::Options po;
    po.name = "chromium";
    po.onLine = signaling.lineHandler();
    auto peer = PeerProcess::start(testpeer::chromiumPeerCommand({"--show-video"}), po);
    if (!peer || !(*peer)->waitForType("ready", 60s)) return failed;
    if (Error e = signaling.connect(**peer, 30s)) {
        fmt::print(stderr, "{}\n", e.text());
        return failed;
    }
    std::vector<double> writtenMs(plan.units.size(), NAN);
    probe::VideoSender sender(
        *track, plan,
        [&](uint64_t i, probe::VideoSender::WallClock::time_point t) {
            writtenMs[i] = std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
        },
        [&](const Error& e) {
            if (e) fmt::print(stderr, "video: {}\n", e.text());
            std::lock_guard<std::mutex> lock(m);
            done = true;
            cv.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(m);
        if (!cv.wait_for(lock, 30s, [&] { return connected; })) return failed;
    }
    sender.start();
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(seconds + 60), [&] { return done; });
    }
    sender.stop();
    if (sender.written() != plan.units.size()) return failed;
    if ((*peer)->send({{"type", "frames"}})) return failed;
    auto frames = (*peer)->waitForType("frames", 30s);
    pc->close();
    if (!frames) return failed;
    return match(fps, writtenMs, (*frames)["frames"]);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    std::vector<int> rates = {8, 30};
    if (argc > 2) {
        rates.clear();
        std::istringstream in(argv[2]);
        for (std::string r; std::getline(in, r, ',');) rates.push_back(std::atoi(r.c_str()));
    }
    testsupport::TempDir dir("qr-video-latency");
    fmt::print(
        "video latency, sample written -> frame shown in headless Chromium, 1600x900, {} s\n",
        seconds);
    fmt::print(
        "  fps  written  shown  first  median ms  p95 ms  max ms  (written -> received: "
        "median, p95)\n");
    bool met = true;
    for (int fps : rates) {
        Latency r = run(fps, seconds, dir);
        if (!r.ok) {
            fmt::print("  {:3}  failed\n", fps);
            met = false;
            continue;
        }
        double med = percentile(r.shownMs, 0.5), p95 = percentile(r.shownMs, 0.95);
        double max = *std::max_element(r.shownMs.begin(), r.shownMs.end());
        fmt::print("  {:3}  {:7}  {:5}  {:5}  {:9.1f}  {:6.1f}  {:6.1f}  ({:.1f}, {:.1f})\n", fps,
                   r.written, r.shown, r.offset, med, p95, max, percentile(r.receivedMs, 0.5),
                   percentile(r.receivedMs, 0.95));
        if (!(med <= 40 && p95 <= 80)) met = false;
    }
    fmt::print("goal median <= 40 ms, p95 <= 80 ms: {}\n", met ? "met" : "NOT met");
    return 0;
}
