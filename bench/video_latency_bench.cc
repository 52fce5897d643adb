// Latency of the H.264 track on loopback: from the moment a sample is
// written to the moment headless Chromium presents its frame. The page
// (video_latency.mjs) reports each frame's RTP timestamp and presentation
// time from requestVideoFrameCallback; we note the wall-clock time at which
// the sample with that timestamp was written (same machine, same clock).
// A 1600x900 libx264 stream (as the agent's pipeline encodes) is sent at 8
// and at 30 fps; prints the median and 95th percentile per rate.
//
// Usage: video_latency_bench [seconds]   (default 10 per rate; run inside
// `unshare -n` with lo up, like the other benchmarks)

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peers/peer_process.h"
#include "rtc/peer_connection.h"
#include "rtc/video_track_impl.h"
#include "support/peer_signaling.h"

using Bytes = std::vector<uint8_t>;
using qr::testpeer::Json;
using qr::testpeer::PeerProcess;

namespace {

double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

Bytes encode(int fps, int frames) {
    char dirTemplate[] = "/tmp/qr-latency-bench-XXXXXX";
    if (!mkdtemp(dirTemplate)) std::exit(1);
    std::string file = std::string(dirTemplate) + "/stream.h264";
    std::string cmd =
        "ffmpeg -hide_banner -nostdin -loglevel error -f lavfi -i "
        "testsrc2=size=1600x900:rate=" +
        std::to_string(fps) + " -frames:v " + std::to_string(frames) +
        " -pix_fmt yuv420p -c:v libx264 -profile:v baseline -preset veryfast "
        "-tune zerolatency -x264-params slices=4 -g " +
        std::to_string(2 * fps) + " -bsf:v h264_metadata=aud=insert -f h264 -y " + file;
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "video_latency_bench: ffmpeg failed\n");
        std::exit(1);
    }
    std::ifstream in(file, std::ios::binary);
    Bytes s((std::istreambuf_iterator<char>(in)), {});
    std::remove(file.c_str());
    rmdir(dirTemplate);
    return s;
}

std::vector<Bytes> accessUnits(const Bytes& s) {
    std::vector<size_t> starts;
    for (size_t i = 0; i + 5 <= s.size(); ++i)
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 0 && s[i + 3] == 1 && (s[i + 4] & 0x1f) == 9)
            starts.push_back(i);
    std::vector<Bytes> out;
    for (size_t k = 0; k < starts.size(); ++k) {
        size_t end = k + 1 < starts.size() ? starts[k + 1] : s.size();
        out.emplace_back(s.begin() + static_cast<std::ptrdiff_t>(starts[k]),
                         s.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return out;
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
};

bool run(int fps, int seconds) {
    const int frames = fps * seconds;
    std::vector<Bytes> units = accessUnits(encode(fps, frames));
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
    pc->close();
    std::vector<double> latency, arrival;
    {
        std::lock_guard<std::mutex> lock(frameLog->mutex);
        for (const auto& [rtp, shown] : frameLog->presented)
            if (auto it = written.find(rtp); it != written.end())
                latency.push_back(shown - it->second);
        for (const auto& [rtp, got] : frameLog->received)
            if (auto it = written.find(rtp); it != written.end())
                arrival.push_back(got - it->second);
    }
    if (latency.empty()) {
        std::fprintf(stderr, "video_latency_bench: no frame was presented\n");
        return false;
    }
    auto at = [](std::vector<double>& v, double q) {
        if (v.empty()) return -1.0;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    std::printf(
        "%2d fps: %4zu of %4d frames presented; written -> presented median %6.1f ms, "
        "p95 %6.1f ms, max %6.1f ms (written -> received median %.1f ms)\n",
        fps, latency.size(), frames, at(latency, 0.5), at(latency, 0.95), at(latency, 1.0),
        at(arrival, 0.5));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
    if (seconds <= 0) seconds = 10;
    bool ok = true;
    for (int fps : {8, 30}) ok = run(fps, seconds) && ok;
    return ok ? 0 : 1;
}
