// Stand-ins for the peer session's dependencies: a peer connection that
// records every call and fails where told, its factory, a video track, a
// grabber with a fixed layout, an injector and a clipboard that record.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/frame.h"
#include "capture/grabber.h"
#include "consent/ask.h"
#include "input/clipboard.h"
#include "input/injector.h"
#include "rtc/peer_connection.h"
#include "rtc/video_track.h"
#include "support/fake_channel.h"
#include "support/watched.h"

namespace qr::sessiontest {

// Binds H.264 unless told otherwise; counts writes, failing each with
// `failWith` when set (before the track is used).
class FakeTrack : public rtc::VideoTrack {
  public:
    std::atomic<rtc::VideoCodec> bound{rtc::VideoCodec::H264};
    std::string failWith;
    std::atomic<int> writes{0};

    std::string id() const override { return "video"; }
    std::string streamId() const override { return "screen"; }
    Error writeSample(std::span<const uint8_t>, int64_t) override {
        ++writes;
        return failWith.empty() ? Error() : Error(failWith);
    }
    rtc::VideoTrackStats stats() const override { return {}; }
    rtc::VideoCodec codec() const override { return bound.load(); }
    void onKeyFrameRequest(std::function<void()>) override {}
};

// Every call is recorded by name ("frames" for createDataChannel("frames"),
// "track", "offer", "local", "remote", "candidate", "close"). The call named
// `failAt` fails with "fake: <name> failed"; after close() every call fails
// with "fake: closed". `before` runs at the start of each call with its name.
class FakePC : public rtc::PeerConnection {
  public:
    std::string failAt;
    std::function<void(const std::string&)> before;

    std::vector<std::string> calls() const {
        std::lock_guard lock(mu_);
        return calls_;
    }
    std::shared_ptr<testsupport::FakeChannel> channel(const std::string& label) const {
        std::lock_guard lock(mu_);
        for (auto& c : channels_)
            if (c->label() == label) return c;
        return nullptr;
    }
    std::shared_ptr<FakeTrack> track() const {
        std::lock_guard lock(mu_);
        return track_;
    }
    bool closed() const { return closed_.load(); }
    rtc::SessionDescription remote() const {
        std::lock_guard lock(mu_);
        return remote_;
    }
    std::vector<rtc::IceCandidate> candidates() const {
        std::lock_guard lock(mu_);
        return candidates_;
    }

    // What the layer would report.
    void fireCandidate(const std::optional<rtc::IceCandidate>& c) { candidateCb_(c); }
    void fireState(rtc::PeerState s) { stateCb_(s); }

    void onLocalCandidate(
        std::function<void(const std::optional<rtc::IceCandidate>&)> cb) override {
        record("onLocalCandidate");
        candidateCb_ = std::move(cb);
    }
    void onStateChange(std::function<void(rtc::PeerState)> cb) override {
        record("onStateChange");
        stateCb_ = std::move(cb);
    }
    void onDataChannel(std::function<void(rtc::DataChannelPtr)>) override {}
    Result<rtc::DataChannelPtr> createDataChannel(const std::string& label) override {
        if (Error e = step(label)) return e;
        auto c = std::make_shared<testsupport::FakeChannel>(label);
        c->state = rtc::ChannelState::Connecting;
        std::lock_guard lock(mu_);
        channels_.push_back(c);
        return rtc::DataChannelPtr(c);
    }
    Result<rtc::VideoTrackPtr> addVideoTrack(const rtc::VideoTrackInit& init) override {
        if (Error e = step("track")) return e;
        std::lock_guard lock(mu_);
        init_ = init;
        track_ = std::make_shared<FakeTrack>();
        return rtc::VideoTrackPtr(track_);
    }
    Result<rtc::SessionDescription> createOffer() override {
        if (Error e = step("offer")) return e;
        return rtc::SessionDescription{rtc::SdpType::Offer, "v=0\r\ns=fake <&>\r\n"};
    }
    Error setLocalDescription(const rtc::SessionDescription&) override { return step("local"); }
    Error setRemoteDescription(const rtc::SessionDescription& d) override {
        if (Error e = step("remote")) return e;
        std::lock_guard lock(mu_);
        remote_ = d;
        return {};
    }
    Error addRemoteCandidate(const rtc::IceCandidate& c) override {
        if (Error e = step("candidate")) return e;
        std::lock_guard lock(mu_);
        candidates_.push_back(c);
        return {};
    }
    rtc::PeerState state() const override { return rtc::PeerState::New; }
    uint64_t remoteMaxMessageSize() const override { return 0; }
    void close() override {
        record("close");
        closed_ = true;
        std::vector<std::shared_ptr<testsupport::FakeChannel>> all;
        {
            std::lock_guard lock(mu_);
            all = channels_;
        }
        for (auto& c : all) c->state = rtc::ChannelState::Closed;
    }

    rtc::VideoTrackInit init() const {
        std::lock_guard lock(mu_);
        return init_;
    }

  private:
    void record(const std::string& name) {
        std::lock_guard lock(mu_);
        calls_.push_back(name);
    }
    Error step(const std::string& name) {
        if (before) before(name);
        record(name);
        if (closed_) return Error("fake: closed");
        if (name == failAt) return Error("fake: " + name + " failed");
        return {};
    }

    mutable std::mutex mu_;  // guards everything below but the callbacks
    std::vector<std::string> calls_;
    std::vector<std::shared_ptr<testsupport::FakeChannel>> channels_;
    std::shared_ptr<FakeTrack> track_;
    rtc::VideoTrackInit init_;
    rtc::SessionDescription remote_;
    std::vector<rtc::IceCandidate> candidates_;
    std::atomic<bool> closed_{false};
    std::function<void(const std::optional<rtc::IceCandidate>&)> candidateCb_;
    std::function<void(rtc::PeerState)> stateCb_;
};

class FakeFactory : public rtc::PeerConnectionFactory {
  public:
    bool fail = false;
    std::string failAt;  // handed to every connection made
    std::function<void(const std::string&)> before;

    Result<rtc::PeerConnectionPtr> create(const rtc::Configuration& config) override {
        std::lock_guard lock(mu_);
        configs_.push_back(config);
        if (fail) return Error("fake: create failed");
        auto pc = std::make_shared<FakePC>();
        pc->failAt = failAt;
        pc->before = before;
        made_.push_back(pc);
        return rtc::PeerConnectionPtr(pc);
    }
    std::vector<std::shared_ptr<FakePC>> made() const {
        std::lock_guard lock(mu_);
        return made_;
    }
    std::shared_ptr<FakePC> last() const {
        std::lock_guard lock(mu_);
        return made_.empty() ? nullptr : made_.back();
    }
    std::vector<rtc::Configuration> configs() const {
        std::lock_guard lock(mu_);
        return configs_;
    }

  private:
    mutable std::mutex mu_;  // guards made_, configs_
    std::vector<std::shared_ptr<FakePC>> made_;
    std::vector<rtc::Configuration> configs_;
};

// Displays side by side, each 64x32, the first at (0, 0); a frame of 8x8.
class FakeGrabber : public capture::Grabber {
  public:
    explicit FakeGrabber(int64_t displays) : displays_(displays) {}
    capture::Rect bounds(int64_t d) override {
        if (d < 0 || d >= displays_) d = 0;
        return {d * 64, 0, d * 64 + 64, 32};
    }
    Result<capture::FramePtr> grab(int64_t) override {
        ++grabs;
        return capture::FramePtr(capture::makeFrame(8, 8));
    }
    int64_t numDisplays() override { return displays_; }
    std::atomic<int> grabs{0};

  private:
    int64_t displays_;
};

// Records "bounds x y w h" and "apply <t>".
class RecordingInjector : public input::Injector {
  public:
    void Apply(const input::Event& e) override {
        calls.update([&](auto& v) { v.push_back("apply " + e.T); });
    }
    void SetBounds(int64_t x, int64_t y, int64_t w, int64_t h) override {
        calls.update([&](auto& v) {
            v.push_back("bounds " + std::to_string(x) + " " + std::to_string(y) + " " +
                        std::to_string(w) + " " + std::to_string(h));
        });
    }
    testsupport::Watched<std::vector<std::string>> calls;
};

class RecordingClipboard : public input::Clipboard {
  public:
    Error setText(std::string_view text) override {
        texts.update([&](auto& v) { v.emplace_back(text); });
        return Error("fake: clipboard fails");  // a failure changes nothing
    }
    testsupport::Watched<std::vector<std::string>> texts;
};

// Answers the consent question with a test's function.
class ScriptedAsker final : public consent::Asker {
  public:
    using Answer = std::function<bool(const std::string& title, const std::string& message,
                                      std::chrono::milliseconds timeout)>;
    explicit ScriptedAsker(Answer answer) : answer_(std::move(answer)) {}
    bool ask(const std::string& title, const std::string& message,
             std::chrono::milliseconds timeout) override {
        return answer_(title, message, timeout);
    }

  private:
    const Answer answer_;
};

}  // namespace qr::sessiontest
