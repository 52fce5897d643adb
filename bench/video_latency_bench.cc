// Latency of the H.264 track on loopback: from the moment a sample is
// written to the moment headless Chromium presents its frame. The page
// (video_latency.mjs) reports each frame's RTP timestamp and presentation
// time from requestVideoFrameCallback; we note the wall-clock time at which
// the sample with that timestamp was written (same machine, same clock).
// A 1600x900 libx264 stream (as the agent's pipeline encodes) is sent at 8
// and at 30 fps, in several sessions per rate (each its own connection and
// browser); prints the median and 95th percentile of all frames per rate,
// the spread of the sessions' medians, and where the time goes in the page
// (jitter buffer, decode; the rest is waiting for the display), the time to
// each frame's arrival in the page beside it, the first sample each session
// showed, and whether the goal (median <= 40 ms, p95 <= 80 ms at every
// rate) is met.
//
// The sessions' medians differ by up to two display refreshes at 30 fps: the
// page's renderer shows 30 fps on its 60 Hz display in a fixed cadence of
// two refreshes per frame, and which refresh a frame starts on depends on the
// phase between our frame clock and the display's, random per session, plus
// how late the renderer lets the cadence drift before it drops a frame.
// QR_LATENCY_CHROMIUM_ARGS=--disable-rtc-smoothness-algorithm shows the
// figure without that cadence. QR_LATENCY_DUMP=PREFIX writes every frame's
// line and the page's statistics to PREFIX.<fps>.<session> (JSON lines).
//
// Usage: video_latency_bench [seconds [sessions [fps...]]]   (default 10 s,
// 3 sessions, 8 and 30 fps; run inside `unshare -n` with lo up, like the
// other benchmarks)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer_process.h"
#include "rtc/impl/video_track_impl.h"
#include "rtc/peer_connection.h"
#include "support/h264_stream.h"
#include "support/peer_signaling.h"
#include "support/temp_dir.h"
#include "tools/rtc_probe/access_units.h"

using Bytes = std::vector<uint8_t>;
using qr::testpeer::Json;
using qr::testpeer::PeerProcess;

namespace {

double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The stream as the agent's pipeline encodes it: baseline, low latency, 4
// slices, a key frame every two seconds, access unit delimiters.
Bytes encode(const qr::testsupport::TempDir& dir, int fps, int frames) {
    qr::testsupport::H264Stream s;
    s.width = 1600;
    s.height = 900;
    s.fps = fps;
    s.frames = frames;
    s.slices = 4;
    s.gop = 2 * fps;
    s.lowLatency = true;
    s.timeout = std::chrono::seconds(600);
    auto bytes =
        qr::testsupport::encodeH264(s, dir.file("stream-" + std::to_string(fps) + ".h264"));
    if (!bytes) {
        std::fprintf(stderr, "video_latency_bench: %s\n", bytes.error().text().c_str());
        return {};
    }
    return std::move(*bytes);
}

struct OwnState {
    std::mutex mutex;  // guards connected
    std::condition_variable changed;
    bool connected = false;
};

struct Frames {
    std::mutex mutex;                      // guards presented
    std::map<uint32_t, double> presented;  // RTP timestamp -> first presentation (ms)
    std::map<uint32_t, double> received;   // -> its last packet's arrival (ms), when known
    std::map<uint32_t, Json> lines;        // -> the whole line
};

// What one session measured, in ms.
struct Session {
    std::vector<double> latency;  // written -> presented, per frame
    std::vector<double> arrival;  // written -> last packet received, per frame
    int frames = 0;
    uint32_t firstShown = 0;     // the sample of the first frame presented
    double jitterBufferMs = -1;  // the page's mean time in the jitter buffer
    double decodeMs = -1;        // and mean decode time
};

double at(std::vector<double> v, double q) {
    if (v.empty()) return -1.0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// `sum` (seconds) over `count`, in ms; -1 when the page did not report them.
double meanMs(const Json& stats, const char* sum, const char* count) {
    if (!stats.contains(sum) || !stats.contains(count) || !stats[count].is_number() ||
        stats[count].get<double>() <= 0)
        return -1;
    return 1000 * stats[sum].get<double>() / stats[count].get<double>();
}

bool runSession(int fps, const std::vector<std::span<const uint8_t>>& units, int session,
                Session& out) {
    const int frames = static_cast<int>(units.size());
    auto created = qr::rtc::makeFactory()->create({});
    if (!created) return false;
    qr::rtc::PeerConnectionPtr pc = *created;
    auto frameLog = std::make_shared<Frames>();
    qr::testsupport::PeerSignaling signaling(pc);
    PeerProcess::Options po;
    po.name = "chromium";
    auto handler = signaling.lineHandler();
    po.onLine = [handler, frameLog](const Json& line) {
        if (line.value("type", "") == "frame") {
            std::lock_guard<std::mutex> lock(frameLog->mutex);
            frameLog->lines.emplace(line["rtp"].get<uint32_t>(), line);
            auto rtp = line["rtp"].get<uint32_t>();
            frameLog->presented.emplace(rtp, line["presentedMs"].get<double>());
            if (line["receivedMs"].is_number())
                frameLog->received.emplace(rtp, line["receivedMs"].get<double>());
            return true;
        }
        return handler(line);
    };
    std::string script = QR_LATENCY_PAGE;
    auto proc = PeerProcess::start({"/usr/bin/node", script}, po);
    if (!proc) {
        std::fprintf(stderr, "video_latency_bench: %s\n", proc.error().text().c_str());
        return false;
    }
    std::unique_ptr<PeerProcess> peer = std::move(*proc);
    if (!peer->waitForType("ready", std::chrono::seconds(40))) return false;
    // Our side reports "connected" once SRTP can protect. The page may say so
    // first (on the first connection of the process by ~30 ms): a sample
    // written before then never leaves, and the page then waits for the next
    // key frame, up to two seconds of frames never shown.
    auto state = std::make_shared<OwnState>();
    pc->onStateChange([state](qr::rtc::PeerState s) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->connected = state->connected || s == qr::rtc::PeerState::Connected;
        state->changed.notify_all();
    });
    auto added = pc->addVideoTrack({});
    if (!added) return false;
    qr::rtc::VideoTrackPtr track = *added;
    auto* impl = dynamic_cast<qr::rtc::VideoTrackImpl*>(track.get());
    if (!pc->createDataChannel("input")) return false;
    if (qr::Error e = signaling.connect(*peer, std::chrono::seconds(20))) {
        std::fprintf(stderr, "video_latency_bench: %s\n", e.text().c_str());
        return false;
    }
    if (!peer->waitFor([](const Json& l) { return l.value("state", "") == "connected"; },
                       std::chrono::seconds(20))) {
        std::fprintf(stderr, "video_latency_bench: not connected\n");
        return false;
    }
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        if (!state->changed.wait_for(lock, std::chrono::seconds(20),
                                     [&] { return state->connected; })) {
            std::fprintf(stderr, "video_latency_bench: we did not connect\n");
            return false;
        }
    }
    const int64_t gapNs = 1'000'000'000 / fps;
    const uint32_t first = impl->identity().firstTimestamp;
    std::map<uint32_t, double> written;
    auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i) {
        std::this_thread::sleep_until(begin + std::chrono::nanoseconds(gapNs * i));
        written[first + static_cast<uint32_t>(90000 / fps) * static_cast<uint32_t>(i)] = wallMs();
        (void)track->writeSample(units[static_cast<size_t>(i)], gapNs);
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last frames on their way
    Json stats;
    if (!peer->send({{"type", "stats"}}))
        if (auto st = peer->waitForType("stats", std::chrono::seconds(10)))
            stats = (*st)["inbound"];
    pc->close();
    out.frames = frames;
    out.jitterBufferMs = meanMs(stats, "jitterBufferDelay", "jitterBufferEmittedCount");
    out.decodeMs = meanMs(stats, "totalDecodeTime", "framesDecoded");
    std::lock_guard<std::mutex> lock(frameLog->mutex);
    for (const auto& [rtp, shown] : frameLog->presented)
        if (auto it = written.find(rtp); it != written.end())
            out.latency.push_back(shown - it->second);
    if (!frameLog->presented.empty())
        out.firstShown =
            (frameLog->presented.begin()->first - first) / static_cast<uint32_t>(90000 / fps);
    for (const auto& [rtp, got] : frameLog->received)
        if (auto it = written.find(rtp); it != written.end())
            out.arrival.push_back(got - it->second);
    if (const char* dump = std::getenv("QR_LATENCY_DUMP")) {
        std::ofstream o(std::string(dump) + "." + std::to_string(fps) + "." +
                        std::to_string(session));
        for (const auto& [rtp, l] : frameLog->lines) {
            Json j = l;
            j["index"] = (rtp - first) / static_cast<uint32_t>(90000 / fps);
            if (auto it = written.find(rtp); it != written.end()) j["writtenMs"] = it->second;
            o << j.dump() << "\n";
        }
        o << Json{{"type", "stats"}, {"inbound", stats}}.dump() << "\n";
    }
    if (out.latency.empty()) {
        std::fprintf(stderr, "video_latency_bench: no frame was presented\n");
        return false;
    }
    return true;
}

// Runs the sessions of one rate and prints its figures; `met` turns false
// when the goal is missed.
bool run(int fps, int seconds, int sessions, const qr::testsupport::TempDir& dir, bool& met) {
    const int frames = fps * seconds;
    const Bytes stream = encode(dir, fps, frames);
    const auto units = qr::rtc::probe::splitAccessUnits(stream);
    if (units.size() != static_cast<size_t>(frames)) {
        std::fprintf(stderr, "video_latency_bench: %zu access units of %d frames\n", units.size(),
                     frames);
        return false;
    }
    std::vector<double> all, arrival, medians;
    std::string firsts;
    double jitterBuffer = 0, decode = 0;
    int presented = 0, written = 0, reported = 0;
    for (int k = 0; k < sessions; ++k) {
        Session s;
        if (!runSession(fps, units, k, s)) return false;
        all.insert(all.end(), s.latency.begin(), s.latency.end());
        arrival.insert(arrival.end(), s.arrival.begin(), s.arrival.end());
        medians.push_back(at(s.latency, 0.5));
        firsts += (firsts.empty() ? "" : ", ") + std::to_string(s.firstShown);
        presented += static_cast<int>(s.latency.size());
        written += s.frames;
        if (s.jitterBufferMs >= 0 && s.decodeMs >= 0) {
            jitterBuffer += s.jitterBufferMs;
            decode += s.decodeMs;
            reported++;
        }
    }
    std::string each;
    for (double m : medians) {
        char one[32];
        std::snprintf(one, sizeof one, "%s%.1f", each.empty() ? "" : ", ", m);
        each += one;
    }
    std::printf(
        "%2d fps: %5d of %5d frames presented; written -> presented median %5.1f ms, p95 %5.1f "
        "ms, max %5.1f ms\n"
        "        sessions' medians %.1f .. %.1f ms (%s); first sample shown (%s)\n"
        "        written -> received median %.1f ms, p95 %.1f ms; "
        "in the page: jitter buffer %.1f ms, decode %.1f ms (means)\n",
        fps, presented, written, at(all, 0.5), at(all, 0.95), at(all, 1.0),
        *std::min_element(medians.begin(), medians.end()),
        *std::max_element(medians.begin(), medians.end()), each.c_str(), firsts.c_str(),
        at(arrival, 0.5), at(arrival, 0.95), reported ? jitterBuffer / reported : -1.0,
        reported ? decode / reported : -1.0);
    if (!(at(all, 0.5) <= 40 && at(all, 0.95) <= 80)) met = false;
    std::fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds <= 0) seconds = 10;
    int sessions = argc > 2 ? std::atoi(argv[2]) : 3;
    if (sessions <= 0) sessions = 3;
    std::vector<int> rates;
    for (int i = 3; i < argc; ++i)
        if (int fps = std::atoi(argv[i]); fps > 0 && fps <= 120) rates.push_back(fps);
    if (rates.empty()) rates = {8, 30};
    qr::testsupport::TempDir dir("qr-latency-bench");
    bool ok = true, met = true;
    for (int fps : rates) ok = run(fps, seconds, sessions, dir, met) && ok;
    if (ok)
        std::printf("goal median <= 40 ms, p95 <= 80 ms at every rate: %s\n",
                    met ? "met" : "NOT met");
    return ok ? 0 : 1;
}
