// One of our capture loops streaming to headless Chromium (tests/peers),
// on loopback or across a shaped path (peers/shaped_path.h), with every
// sample's write time kept so that the frames Chromium presents
// (requestVideoFrameCallback, through the RTP timestamp) give the latency
// from sample written to frame presented. Shared by the video tests and
// the benchmarks; header-only, for targets that link qr_video, qr_capture,
// qr_rtc and qr_testpeer.
//
//   auto s = ViewerSession::open({Backend::InProcess, 15, ShapedPath::Options{2000, 20}});
//   (*s)->startStreaming();  ... (*s)->stopStreaming();
//   Figures f = figures((*s)->written(), (*s)->presented(), from, to);
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/stop_signal.h"
#include "capture/grabber.h"
#include "peers/peer_process.h"
#include "peers/shaped_path.h"
#include "rtc/impl/video_track_impl.h"
#include "rtc/peer_connection.h"
#include "support/peer_signaling.h"
#include "video/encoder.h"
#include "video/ffmpeg_loop.h"
#include "video/h264_loop.h"

namespace qr::video::testing {

inline double wallMs() {
    return std::chrono::duration<double, std::milli>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A desktop that changes all the time: lines of glyph-like blocks
// scrolling up by one line every frame, and a box of fresh noise that moves
// across (the costly part: nothing predicts it).
class MovingPattern final : public capture::Grabber {
  public:
    MovingPattern(int64_t w, int64_t h) : w_(w), h_(h) {}
    capture::Rect bounds(int64_t) override { return {0, 0, w_, h_}; }
    int64_t numDisplays() override { return 1; }
    Result<capture::FramePtr> grab(int64_t) override {
        const uint32_t k = frame_.fetch_add(1);
        auto f = std::make_shared<capture::Frame>();
        f->bounds = {0, 0, w_, h_};
        f->stride = w_ * 4;
        f->pix.assign(static_cast<size_t>(f->stride * h_), 0);
        constexpr int64_t kLine = 16, kGlyph = 8;
        for (int64_t y = 0; y < h_; ++y) {
            const uint32_t line = static_cast<uint32_t>(y / kLine) + k;
            const int64_t inLine = y % kLine;
            uint8_t* row = f->row(y);
            for (int64_t x = 0; x < w_; ++x) {
                const uint32_t glyph = static_cast<uint32_t>(x / kGlyph);
                const uint32_t bits = hash(line * 977u + glyph);
                const bool lit = inLine > 2 && inLine < 14 && (line % 7) != 3 &&
                                 ((bits >> ((inLine - 3) * 2 + (x % kGlyph) / 4)) & 1) != 0 &&
                                 x % kGlyph != 7;
                uint8_t* p = row + x * 4;
                p[0] = lit ? 230 : 20;
                p[1] = lit ? 230 : 24;
                p[2] = lit ? 220 : 32;
                p[3] = 255;
            }
        }
        const int64_t box = std::min<int64_t>({256, w_, h_});
        const int64_t bx = static_cast<int64_t>(k * 12) % std::max<int64_t>(1, w_ - box);
        const int64_t by = (h_ - box) / 2;
        uint32_t seed = k * 2654435761u + 1;
        for (int64_t y = by; y < by + box; ++y) {
            uint8_t* row = f->row(y);
            for (int64_t x = bx; x < bx + box; ++x) {
                seed = seed * 1664525u + 1013904223u;
                uint8_t* p = row + x * 4;
                p[0] = static_cast<uint8_t>(seed >> 24);
                p[1] = static_cast<uint8_t>(seed >> 16);
                p[2] = static_cast<uint8_t>(seed >> 8);
            }
        }
        return capture::FramePtr(f);
    }

  private:
    static uint32_t hash(uint32_t v) {
        v ^= v >> 16;
        v *= 0x7feb352d;
        v ^= v >> 15;
        v *= 0x846ca68b;
        v ^= v >> 16;
        return v;
    }
    int64_t w_, h_;
    std::atomic<uint32_t> frame_{0};
};

// Whether an Annex B access unit holds an IDR slice.
inline bool holdsIdr(std::span<const uint8_t> au) {
    for (size_t i = 0; i + 3 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1 && (au[i + 3] & 0x1f) == 5) return true;
    return false;
}

// The real track, with the time and RTP timestamp of every sample and of
// every key-frame request noted; it can also have the packets of the next
// key frame dropped on their way (`dropNextKeyFrame`).
class TimedTrack final : public rtc::VideoTrack {
  public:
    struct Written {
        uint32_t rtp;
        double wallMs;  // when the write began
        size_t bytes;
        bool idr;
    };
    // Called with the RTP timestamp the next key frame will carry (within
    // a millisecond), before it is written: installs the drop.
    using DropHook = std::function<void(uint32_t rtpTimestamp)>;

    explicit TimedTrack(rtc::VideoTrackPtr inner)
        : inner_(std::move(inner)), impl_(dynamic_cast<rtc::VideoTrackImpl*>(inner_.get())) {}
    ~TimedTrack() override { inner_->onKeyFrameRequest({}); }

    std::string id() const override { return inner_->id(); }
    std::string streamId() const override { return inner_->streamId(); }
    Error writeSample(std::span<const uint8_t> au, int64_t durationNs) override {
        const double at = wallMs();
        Error e = inner_->writeSample(au, durationNs);
        note(au, at, std::nullopt);
        return e;
    }
    Error writeSample(std::span<const uint8_t> au, int64_t durationNs,
                      std::chrono::steady_clock::time_point captured) override {
        const double at = wallMs();
        DropHook hook;
        uint32_t predicted = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (dropHook_ && holdsIdr(au) && lastCaptured_) {
                hook = std::move(dropHook_);
                dropHook_ = nullptr;
                const auto ns =
                    std::chrono::duration_cast<std::chrono::nanoseconds>(captured - *lastCaptured_)
                        .count();
                predicted = lastRtp_ + static_cast<uint32_t>(ns * 9 / 100'000);
            }
        }
        if (hook) hook(predicted);
        Error e = inner_->writeSample(au, durationNs, captured);
        note(au, at, captured);
        return e;
    }
    int64_t targetBitrate() const override { return inner_->targetBitrate(); }
    bool shouldSkipFrame() override { return inner_->shouldSkipFrame(); }
    void countForcedKeyFrame() override { inner_->countForcedKeyFrame(); }
    rtc::VideoTrackStats stats() const override { return inner_->stats(); }
    rtc::VideoCodec codec() const override { return inner_->codec(); }
    void onKeyFrameRequest(std::function<void()> handler) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handler_ = std::move(handler);
        }
        inner_->onKeyFrameRequest([this] {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(wallMs());
            }
            callHandler();
        });
    }

    // Asks the loop for a key frame as a viewer's PLI would (not noted as a
    // request); false when no loop listens.
    bool askForKeyFrame() { return callHandler(); }
    void dropNextKeyFrame(DropHook hook) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropHook_ = std::move(hook);
    }
    std::vector<Written> written() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return written_;
    }
    // Wall-clock times (ms) at which the viewer's PLIs and FIRs arrived.
    std::vector<double> requests() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

  private:
    bool callHandler() {
        std::function<void()> h;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            h = handler_;
        }
        if (!h) return false;
        h();
        return true;
    }
    void note(std::span<const uint8_t> au, double at,
              std::optional<std::chrono::steady_clock::time_point> captured) {
        const uint32_t rtp = impl_ ? impl_->lastSampleTimestamp() : 0;
        std::lock_guard<std::mutex> lock(mutex_);
        written_.push_back({rtp, at, au.size(), holdsIdr(au)});
        lastRtp_ = rtp;
        lastCaptured_ = captured;
    }

    rtc::VideoTrackPtr inner_;
    rtc::VideoTrackImpl* impl_;
    mutable std::mutex mutex_;  // guards everything below
    std::function<void()> handler_;
    DropHook dropHook_;
    std::vector<Written> written_;
    std::vector<double> requests_;
    uint32_t lastRtp_ = 0;
    std::optional<std::chrono::steady_clock::time_point> lastCaptured_;
};

enum class Backend { InProcess, FFmpeg };

inline const char* backendName(Backend b) {
    return b == Backend::InProcess ? "in-process" : "ffmpeg";
}

struct SessionConfig {
    Backend backend = Backend::InProcess;
    int fps = 15;
    std::optional<testpeer::ShapedPath::Options> path;  // none: loopback
    int64_t width = 1600, height = 900;
};

// A frame Chromium presented.
struct Presented {
    uint32_t rtp;
    double presentedMs;
    double receivedMs;  // its last packet arrived; 0 when the page did not say
};

// What a stretch of a run shows, in ms.
struct Figures {
    size_t written = 0, presented = 0;
    double p50 = -1, p95 = -1, max = -1;  // written -> presented
    double longestFreeze = -1;            // between presented frames, and at the stretch's edges
    double receivedP50 = -1;              // written -> last packet received, median
};

// Of values sorted in ascending order.
inline double quantile(const std::vector<double>& v, double q) {
    if (v.empty()) return -1;
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

// The frames written in [fromMs, toMs) and what became of them.
inline Figures figures(const std::vector<TimedTrack::Written>& written,
                       const std::vector<Presented>& presented, double fromMs, double toMs) {
    Figures f;
    std::map<uint32_t, double> at;
    for (const auto& w : written)
        if (w.wallMs >= fromMs && w.wallMs < toMs) at[w.rtp] = w.wallMs;
    f.written = at.size();
    std::vector<double> latency, shown, writtenShown, received;
    std::map<uint32_t, bool> seen;
    for (const auto& p : presented) {
        auto it = at.find(p.rtp);
        if (it == at.end() || seen[p.rtp]) continue;
        seen[p.rtp] = true;
        latency.push_back(p.presentedMs - it->second);
        if (p.receivedMs > 0) received.push_back(p.receivedMs - it->second);
        shown.push_back(p.presentedMs);
        writtenShown.push_back(it->second);
    }
    f.presented = latency.size();
    std::sort(latency.begin(), latency.end());
    std::sort(received.begin(), received.end());
    f.receivedP50 = quantile(received, 0.5);
    f.p50 = quantile(latency, 0.5);
    f.p95 = quantile(latency, 0.95);
    f.max = quantile(latency, 1.0);
    if (shown.empty()) {
        f.longestFreeze = toMs - fromMs;
        return f;
    }
    std::sort(shown.begin(), shown.end());
    std::sort(writtenShown.begin(), writtenShown.end());
    // The edges: how long after the stretch began the first frame shown
    // was written, and how long before it ended the last one.
    double longest = std::max(writtenShown.front() - fromMs, toMs - writtenShown.back());
    for (size_t i = 1; i < shown.size(); ++i) longest = std::max(longest, shown[i] - shown[i - 1]);
    f.longestFreeze = longest;
    return f;
}

// Our peer connection, its track and Chromium (across the path when there
// is one), connected; then one capture loop of the back end streaming the
// moving pattern to it.
class ViewerSession {
  public:
    static Result<std::unique_ptr<ViewerSession>> open(const SessionConfig& config) {
        std::unique_ptr<ViewerSession> s(new ViewerSession(config));
        if (Error e = s->connect()) return e;
        return s;
    }
    ~ViewerSession() {
        stopStreaming();
        if (pc_) pc_->close();
        if (peer_) (void)peer_->finish(std::chrono::seconds(10));
    }
    ViewerSession(const ViewerSession&) = delete;
    ViewerSession& operator=(const ViewerSession&) = delete;

    void startStreaming() {
        stop_ = StopSignal::make();
        const auto gap = std::chrono::nanoseconds(1'000'000'000 / config_.fps);
        loop_ = std::async(std::launch::async, [this, gap, stop = stop_] {
            if (config_.backend == Backend::InProcess) {
                H264LoopConfig c;
                c.frameGap = gap;
                c.targetBitrate = [](const rtc::VideoTrack& t) { return t.targetBitrate(); };
                vencode::PlatformEncoders encoders(vencode::Settings{config_.fps});
                captureLoopH264(
                    c, grabber_, [] { return int64_t{0}; }, encoders, *track_, *stop);
            } else {
                FFmpegConfig c;
                c.fps = config_.fps;
                c.frameGap = gap;
                captureLoopFFmpeg(
                    c, grabber_, [] { return int64_t{0}; }, *track_, *stop);
            }
        });
        startedMs_ = wallMs();
    }
    void stopStreaming() {
        if (!loop_.valid()) return;
        stop_->raise();
        loop_.wait();
        loop_ = {};
        stoppedMs_ = wallMs();
    }

    // Every frame presented since the session began (asks the page once the
    // streaming stopped, or for what it has so far).
    Result<std::vector<Presented>> presented() {
        if (Error e = peer_->send({{"type", "frames"}})) return e;
        auto line = peer_->waitForType("frames", std::chrono::seconds(20));
        if (!line) return line.error();
        for (const auto& f : (*line)["frames"])
            if (f["rtpTimestamp"].is_number() && f["presentationMs"].is_number())
                presented_.push_back(
                    {f["rtpTimestamp"].get<uint32_t>(), f["presentationMs"].get<double>(),
                     f["receiveMs"].is_number() ? f["receiveMs"].get<double>() : 0.0});
        return presented_;
    }
    // Chromium's inbound-rtp statistics of the video.
    Result<testpeer::Json> inbound() {
        auto st = stats();
        if (!st) return st.error();
        for (const auto& in : (*st)["inbound"])
            if (in.value("kind", "") == "video") return in;
        return Error("no inbound video in " + st->dump());
    }
    Result<testpeer::Json> stats() {
        if (Error e = peer_->send({{"type", "stats"}})) return e;
        return peer_->waitForType("stats", std::chrono::seconds(20));
    }

    TimedTrack& track() { return *track_; }
    rtc::VideoTrackStats ourStats() const { return track_->stats(); }
    testpeer::ShapedPath* path() { return path_.get(); }
    testpeer::PeerProcess& peer() { return *peer_; }
    double startedMs() const { return startedMs_; }
    double stoppedMs() const { return stoppedMs_; }
    const SessionConfig& config() const { return config_; }

  private:
    explicit ViewerSession(const SessionConfig& config)
        : config_(config), grabber_(config.width, config.height) {}

    Error connect() {
        if (config_.path) {
            auto p = testpeer::ShapedPath::start(*config_.path);
            if (!p) return p.error();
            path_ = std::move(*p);
        }
        auto created = rtc::makeFactory()->create({});
        if (!created) return created.error();
        pc_ = *created;
        signaling_ = std::make_unique<testsupport::PeerSignaling>(pc_);
        testpeer::PeerProcess::Options po;
        po.name = "chromium";
        po.onLine = signaling_->lineHandler();
        auto argv = testpeer::chromiumPeerCommand({"--show-video"});
        auto proc = testpeer::PeerProcess::start(path_ ? path_->inPeer(argv) : argv, po);
        if (!proc) return proc.error();
        peer_ = std::move(*proc);
        if (auto r = peer_->waitForType("ready", std::chrono::seconds(40)); !r) return r.error();
        auto connected = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        pc_->onStateChange([connected, once](rtc::PeerState s) {
            if (s == rtc::PeerState::Connected)
                std::call_once(*once, [&] { connected->set_value(); });
        });
        auto added = pc_->addVideoTrack({});
        if (!added) return added.error();
        track_ = std::make_shared<TimedTrack>(*added);
        if (auto ch = pc_->createDataChannel("input"); !ch) return ch.error();
        if (Error e = signaling_->connect(*peer_, std::chrono::seconds(20))) return e;
        if (connected->get_future().wait_for(std::chrono::seconds(20)) != std::future_status::ready)
            return Error("our side did not connect");
        auto state = peer_->waitFor(
            [](const testpeer::Json& l) { return l.value("state", "") == "connected"; },
            std::chrono::seconds(20), "connected");
        if (!state) return state.error();
        return {};
    }

    SessionConfig config_;
    MovingPattern grabber_;
    std::unique_ptr<testpeer::ShapedPath> path_;
    rtc::PeerConnectionPtr pc_;
    std::unique_ptr<testsupport::PeerSignaling> signaling_;
    std::unique_ptr<testpeer::PeerProcess> peer_;
    std::shared_ptr<TimedTrack> track_;
    StopPtr stop_;
    std::future<void> loop_;
    double startedMs_ = 0, stoppedMs_ = 0;
    std::vector<Presented> presented_;
};

}  // namespace qr::video::testing
