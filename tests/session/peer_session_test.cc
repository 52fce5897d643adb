// The peer session over a fake peer connection: the order of 3.1's steps,
// every failure, the handlers, and the input channel's dispatch.
#include "session/peer_session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "signal/msg.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"

namespace qr::session {
namespace {

using namespace std::chrono_literals;
using sessiontest::FakeFactory;
using sessiontest::FakeGrabber;
using sessiontest::FakePC;
using sessiontest::RecordingClipboard;
using sessiontest::RecordingInjector;
using testsupport::LogLines;

// The agent's side: the sent messages, the connection, the stop signal, the
// display index.
class FakeHost : public SignalSender, public ViewerState {
  public:
    std::string sendError;

    Error send(const signal::Msg& m) override {
        sent.update([&](auto& v) { v.push_back(signal::encodeMsg(m)); });
        return sendError.empty() ? Error() : Error(sendError);
    }
    void post(signal::Msg m) override { (void)send(m); }
    StopPtr adoptPC(rtc::PeerConnectionPtr p) override {
        std::lock_guard lock(mu);
        pc = std::move(p);
        return stop;
    }
    int64_t curDisplay() override {
        std::lock_guard lock(mu);
        return display;
    }
    void storeDisplay(int64_t n) override {
        std::lock_guard lock(mu);
        display = n;
    }

    testsupport::Watched<std::vector<std::string>> sent;
    std::mutex mu;
    rtc::PeerConnectionPtr pc;
    StopPtr stop = StopSignal::make();
    int64_t display = 0;
};

struct Fixture {
    explicit Fixture(Settings s = {}, int64_t displays = 2) {
        grabber = std::make_shared<FakeGrabber>(displays);
        Deps d;
        d.grabber = grabber;
        d.injector = injector;
        d.clipboard = clipboard;
        d.factory = factory;
        d.shell = shell::newShellRunner(state.path());
        d.files = std::make_shared<RecordingFiles>(files);
        d.h264Loop = std::make_shared<RecordingLoop>(loops);
        d.vp8Loop = std::make_shared<RecordingVp8Loop>(vp8Loops);
        if (s.ice.empty()) s.ice = {rtc::IceServer{{"stun:127.0.0.1:3478"}, "u", "c"}};
        session = PeerSession::make(std::move(d), std::move(s), host, host);
    }
    ~Fixture() {
        host.stop->raise();
        if (auto pc = factory->last()) pc->close();
    }
    std::shared_ptr<FakePC> pc() { return factory->last(); }

    struct Loop {
        rtc::VideoTrackPtr track;
        StopPtr stop;
        H264Backend backend;
    };
    // Records "setup <label>" and "reset".
    class RecordingFiles final : public FileService {
      public:
        explicit RecordingFiles(testsupport::Watched<std::vector<std::string>>& calls)
            : calls_(calls) {}
        void setup(const rtc::DataChannelPtr& c) override {
            calls_.update([&](auto& v) { v.push_back("setup " + c->label()); });
        }
        void reset() override {
            calls_.update([](auto& v) { v.push_back("reset"); });
        }

      private:
        testsupport::Watched<std::vector<std::string>>& calls_;
    };
    // Records each run, then runs until its stop signal.
    class RecordingLoop final : public H264Loop {
      public:
        explicit RecordingLoop(testsupport::Watched<std::vector<Loop>>& runs) : runs_(runs) {}
        void run(rtc::VideoTrackPtr t, StopPtr stop, H264Backend b) override {
            runs_.update([&](auto& v) { v.push_back({t, stop, b}); });
            stop->wait();
        }

      private:
        testsupport::Watched<std::vector<Loop>>& runs_;
    };
    class RecordingVp8Loop final : public Vp8Loop {
      public:
        explicit RecordingVp8Loop(testsupport::Watched<std::vector<Loop>>& runs) : runs_(runs) {}
        void run(rtc::VideoTrackPtr t, StopPtr stop) override {
            runs_.update([&](auto& v) { v.push_back({t, stop, H264Backend::None}); });
            stop->wait();
        }

      private:
        testsupport::Watched<std::vector<Loop>>& runs_;
    };
    testsupport::TempDir state{"qr-session"};  // the shell's audit files
    FakeHost host;
    std::shared_ptr<FakeGrabber> grabber;
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    testsupport::Watched<std::vector<std::string>> files;
    testsupport::Watched<std::vector<Loop>> loops;
    testsupport::Watched<std::vector<Loop>> vp8Loops;
    std::shared_ptr<PeerSession> session;  // last: goes first
};

Settings with(Codec codec, Capabilities caps, H264Backend backend = H264Backend::None) {
    Settings s;
    s.codec = codec;
    s.caps = caps;
    s.backend = backend;
    return s;
}

TEST(PeerSessionStart, StepsInOrderAndTheOffer) {
    struct Case {
        const char* name;
        Codec codec;
        Capabilities caps;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> jpegHead = {"onLocalCandidate", "frames", "onStateChange",
                                               "input"};
    const std::vector<std::string> h264Head = {"onLocalCandidate", "track", "onStateChange",
                                               "input"};
    auto plus = [](std::vector<std::string> v, std::vector<std::string> more) {
        v.insert(v.end(), more.begin(), more.end());
        return v;
    };
    const std::vector<Case> cases = {
        {"jpeg, view only", Codec::Jpeg, {}, plus(jpegHead, {"offer", "local"})},
        {"jpeg, everything", Codec::Jpeg, Capabilities::all(),
         plus(jpegHead, {"file", "shell", "offer", "local"})},
        {"h264, files",
         Codec::H264,
         {false, false, true, false},
         plus(h264Head, {"file", "offer", "local"})},
        {"h264, shell and control",
         Codec::H264,
         {true, false, false, true},
         plus(h264Head, {"shell", "offer", "local"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(with(c.codec, c.caps));
        EXPECT_FALSE(f.session->start());
        ASSERT_TRUE(f.pc());
        EXPECT_EQ(f.pc()->calls(), c.calls);
        EXPECT_EQ(f.host.pc, f.pc());
        // The ICE list is the only configuration.
        ASSERT_EQ(f.factory->configs().size(), 1u);
        EXPECT_EQ(f.factory->configs()[0].iceServers[0].urls[0], "stun:127.0.0.1:3478");
        EXPECT_EQ(f.factory->configs()[0].iceServers[0].username, "u");
        // The injector learnt display 0's rectangle before any channel.
        EXPECT_EQ(f.injector->calls.get(), std::vector<std::string>{"bounds 0 0 64 32"});
        EXPECT_EQ(f.host.sent.get(),
                  std::vector<std::string>{
                      "{\"type\":\"offer\",\"payload\":{\"type\":\"offer\",\"sdp\":\"v=0\\r\\ns="
                      "fake \\u003c\\u0026\\u003e\\r\\n\"}}\n"});
        std::vector<std::string> files;
        if (c.caps.files) files.push_back("setup file");
        EXPECT_EQ(f.files.get(), files);
        if (c.codec == Codec::H264) {
            EXPECT_EQ(f.pc()->init().mimeType, "video/H264");
            EXPECT_EQ(f.pc()->init().id, "video");
            EXPECT_EQ(f.pc()->init().streamId, "screen");
        }
    }
}

// Each step that can fail fails in turn: start returns the layer's error
// as it is, sends no offer, and leaves the half-built connection with the
// host.
TEST(PeerSessionStart, EveryFailureIsReturnedUnwrapped) {
    for (Codec codec : {Codec::Jpeg, Codec::H264}) {
        const std::vector<std::string> steps = {
            codec == Codec::H264 ? "track" : "frames", "input", "file", "shell", "offer", "local"};
        for (const std::string& step : steps) {
            SCOPED_TRACE(std::string(codecName(codec)) + " " + step);
            Fixture f(with(codec, Capabilities::all()));
            f.factory->failAt = step;
            Error err = f.session->start();
            EXPECT_EQ(err.text(), "fake: " + step + " failed");
            EXPECT_TRUE(f.host.sent.get().empty());
            EXPECT_EQ(f.host.pc, f.pc());
            EXPECT_EQ(f.pc()->calls().back(), step);
        }
    }
    Fixture f;
    f.factory->fail = true;
    EXPECT_EQ(f.session->start().text(), "fake: create failed");
    EXPECT_FALSE(f.host.pc);
    EXPECT_TRUE(f.host.sent.get().empty());

    Fixture s;
    s.host.sendError = "no ws connection";
    EXPECT_EQ(s.session->start().text(), "no ws connection");
}

// A teardown while start is building closes the new connection; the later
// steps fail on it and start returns that error.
TEST(PeerSessionStart, ATeardownHalfWayFailsTheRest) {
    Fixture f(with(Codec::Jpeg, Capabilities::all()));
    StopPtr stopAtStart = f.host.stop;
    f.factory->before = [&](const std::string& name) {
        if (name != "input") return;
        rtc::PeerConnectionPtr taken;
        {
            std::lock_guard lock(f.host.mu);
            taken = std::exchange(f.host.pc, nullptr);
            f.host.stop->raise();
            f.host.stop = StopSignal::make();
        }
        taken->close();
    };
    EXPECT_EQ(f.session->start().text(), "fake: closed");
    EXPECT_TRUE(stopAtStart->raised());
    EXPECT_TRUE(f.host.sent.get().empty());
}

TEST(PeerSessionHandlers, LocalCandidatesGoOutAndTheEndDoesNot) {
    Fixture f;
    ASSERT_FALSE(f.session->start());
    f.host.sent.update([](auto& v) { v.clear(); });
    rtc::IceCandidate c;
    c.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host";
    c.sdpMid = "0";
    c.sdpMLineIndex = 0;
    f.pc()->fireCandidate(c);
    f.pc()->fireCandidate(std::nullopt);
    f.host.sendError = "write failed";  // ignored
    f.pc()->fireCandidate(c);
    const std::string want =
        "{\"type\":\"candidate\",\"payload\":{\"candidate\":\"candidate:1 1 udp 2122260223 "
        "127.0.0.1 5000 typ host\",\"sdpMid\":\"0\",\"sdpMLineIndex\":0,\"usernameFragment\":"
        "null}}\n";
    EXPECT_EQ(f.host.sent.get(), (std::vector<std::string>{want, want}));
}

TEST(PeerSessionHandlers, TheH264LoopStartsOnceOnFirstConnected) {
    struct Case {
        H264Backend backend;
        bool vtLine;
    };
    for (Case c : {Case{H264Backend::FFmpeg, false}, Case{H264Backend::InProcess, true}}) {
        SCOPED_TRACE(backendName(c.backend));
        LogLines logs;
        Fixture f(with(Codec::H264, {}, c.backend));
        f.host.display = 1;
        ASSERT_FALSE(f.session->start());
        f.pc()->fireState(rtc::PeerState::Connecting);
        EXPECT_TRUE(f.loops.get().empty());
        // Reported twice, from two threads at once.
        std::thread other([&] { f.pc()->fireState(rtc::PeerState::Connected); });
        f.pc()->fireState(rtc::PeerState::Connected);
        other.join();
        f.pc()->fireState(rtc::PeerState::Disconnected);
        f.pc()->fireState(rtc::PeerState::Connected);
        ASSERT_TRUE(f.loops.waitFor([](auto& v) { return !v.empty(); }));
        auto loops = f.loops.get();
        ASSERT_EQ(loops.size(), 1u);
        // The loop writes to the connection's track.
        EXPECT_FALSE(loops[0].track->writeSample({}, 0));
        EXPECT_EQ(f.pc()->track()->writes, 1);
        EXPECT_EQ(loops[0].stop, f.host.stop);
        EXPECT_EQ(loops[0].backend, c.backend);
        EXPECT_EQ(logs.count("peer connection state: connected\n"), 3);
        EXPECT_EQ(logs.count("peer connection state: connecting\n"), 1);
        EXPECT_EQ(logs.count("peer connection state: disconnected\n"), 1);
        EXPECT_EQ(logs.count("streaming display 1 (h264 vt)\n"), c.vtLine ? 1 : 0);
    }
    // With JPEG no state starts a loop.
    Fixture j;
    ASSERT_FALSE(j.session->start());
    j.pc()->fireState(rtc::PeerState::Connected);
    EXPECT_TRUE(j.loops.get().empty());
}

TEST(PeerSessionHandlers, AVp8BindingRunsTheVp8LoopWithoutRecording) {
    for (bool recording : {false, true}) {
        SCOPED_TRACE(recording);
        LogLines logs;
        Settings s = with(Codec::H264, {}, H264Backend::FFmpeg);
        s.recording = recording;
        s.jpeg.maxWidth = 100;
        Fixture f(s);
        f.host.display = 1;
        ASSERT_FALSE(f.session->start());
        f.pc()->track()->bound = rtc::VideoCodec::VP8;
        f.session->afterAnswer(f.pc());
        f.pc()->fireState(rtc::PeerState::Connected);
        f.pc()->fireState(rtc::PeerState::Connected);
        ASSERT_TRUE(f.vp8Loops.waitFor([](auto& v) { return !v.empty(); }));
        EXPECT_EQ(f.vp8Loops.get().size(), 1u);
        EXPECT_EQ(f.vp8Loops.get()[0].stop, f.host.stop);
        EXPECT_TRUE(f.loops.get().empty()) << "no H.264 loop";
        EXPECT_FALSE(f.pc()->channel("frames")) << "a picture already";
        EXPECT_EQ(logs.count("streaming display 1 (vp8 in-process, 64x32)\n"), 1);
        EXPECT_EQ(logs.count("recording: off for this session (the viewer gets VP8)\n"),
                  recording ? 1 : 0);
    }
}

TEST(PeerSessionHandlers, NoBoundCodecFallsBackToJpegFramesAfterTheAnswer) {
    LogLines logs;
    Fixture f(with(Codec::H264, {}));
    f.host.display = 1;
    ASSERT_FALSE(f.session->start());
    f.pc()->track()->bound = rtc::VideoCodec::None;
    EXPECT_FALSE(f.pc()->channel("frames")) << "not before the answer";
    f.session->afterAnswer(f.pc());
    f.session->afterAnswer(f.pc());  // once per connection
    auto calls = f.pc()->calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "frames"), 1);
    EXPECT_EQ(
        logs.count("warning: the viewer accepts neither H.264 nor VP8; sending JPEG frames\n"), 1);
    f.pc()->fireState(rtc::PeerState::Connected);
    auto frames = f.pc()->channel("frames");
    ASSERT_TRUE(frames);
    frames->fireOpen();
    EXPECT_TRUE(logs.has("data channel open — streaming display 1 (jpeg)\n"));
    ASSERT_TRUE(frames->waitFor([](const auto& sent) { return sent.size() >= 2; }));
    EXPECT_TRUE(f.loops.get().empty());
    EXPECT_TRUE(f.vp8Loops.get().empty());
    // An answer for a connection that is no longer the current one.
    auto old = f.pc();
    ASSERT_FALSE(f.session->start());
    f.pc()->track()->bound = rtc::VideoCodec::None;
    f.session->afterAnswer(old);
    EXPECT_FALSE(f.pc()->channel("frames"));
    f.host.stop->raise();
    f.session.reset();
}

TEST(PeerSessionHandlers, AFailingTrackWriteIsLoggedOncePerSession) {
    LogLines logs;
    Fixture f(with(Codec::H264, {}, H264Backend::InProcess));
    ASSERT_FALSE(f.session->start());
    f.pc()->track()->failWith = "write sample: the video track is closed";
    f.pc()->fireState(rtc::PeerState::Connected);
    ASSERT_TRUE(f.loops.waitFor([](auto& v) { return !v.empty(); }));
    auto track = f.loops.get()[0].track;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(track->writeSample({}, 0));
    EXPECT_EQ(f.pc()->track()->writes, 3);
    EXPECT_EQ(logs.count("video track: write failed: write sample: the video track is closed\n"),
              1);
}

TEST(PeerSessionHandlers, FramesOpenStartsTheJpegLoopUntilStop) {
    LogLines logs;
    Fixture f;
    f.host.display = 1;
    ASSERT_FALSE(f.session->start());
    auto frames = f.pc()->channel("frames");
    ASSERT_TRUE(frames);
    frames->fireOpen();
    EXPECT_TRUE(logs.has("data channel open — streaming display 1 (jpeg)\n"));
    ASSERT_TRUE(frames->waitFor([](const auto& sent) { return sent.size() >= 2; }));
    // The stop signal ends the loop: the session's destructor joins it.
    f.host.stop->raise();
    f.session.reset();
}

TEST(Announcement, KeysInByteOrder) {
    struct Case {
        int64_t n, cur;
        Capabilities caps;
        std::string want;
    };
    const std::vector<Case> cases = {
        {1, 0, Capabilities::all(),
         R"({"clipboard":true,"control":true,"cur":0,"files":true,"n":1,"shell":true,"t":"displays"})"},
        {1,
         3,
         {},
         R"({"clipboard":false,"control":false,"cur":3,"files":false,"n":1,"shell":false,"t":"displays"})"},
        {0,
         -1,
         {true, false, false, true},
         R"({"clipboard":false,"control":true,"cur":-1,"files":false,"n":0,"shell":true,"t":"displays"})"},
    };
    for (const Case& c : cases) EXPECT_EQ(announcement(c.n, c.cur, c.caps), c.want);
}

TEST(InputChannel, OpenAnnouncesOnceWithTheStoredDisplay) {
    Fixture f(with(Codec::Jpeg, {false, true, false, false}), 1);
    f.host.display = 3;  // out of range: announced as stored
    ASSERT_FALSE(f.session->start());
    auto input = f.pc()->channel("input");
    ASSERT_TRUE(input);
    input->fireOpen();
    EXPECT_EQ(
        input->sent(),
        std::vector<std::string>{
            R"({"clipboard":true,"control":false,"cur":3,"files":false,"n":1,"shell":false,"t":"displays"})"});
    // A failed send is not repeated.
    Fixture g;
    ASSERT_FALSE(g.session->start());
    auto in2 = g.pc()->channel("input");
    in2->sendError = "full";
    in2->fireOpen();
    EXPECT_EQ(in2->sendCalls(), 1);
}

TEST(InputChannel, Dispatch) {
    struct Case {
        const char* name;
        Capabilities caps;
        std::string message;
        bool binary;
        std::vector<std::string> injector;  // after the start's bounds
        std::vector<std::string> clipboard;
        int64_t display;  // afterwards, from 0
        std::vector<std::string> logs;
    };
    const Capabilities control{true, false, false, false};
    const Capabilities clip{false, true, false, false};
    const std::vector<Case> cases = {
        {"clip with the capability",
         clip,
         R"({"t":"clip","text":"héllo"})",
         false,
         {},
         {"héllo"},
         0,
         {}},
        {"clip as a binary message", clip, R"({"t":"clip","text":"b"})", true, {}, {"b"}, 0, {}},
        {"clip without it", control, R"({"t":"clip","text":"x"})", false, {}, {}, 0, {}},
        {"clip with empty text", clip, R"({"t":"clip","text":""})", false, {}, {}, 0, {}},
        {"Clip is an input event",
         Capabilities::all(),
         R"({"t":"Clip","text":"x"})",
         false,
         {"apply Clip"},
         {},
         0,
         {}},
        {"display 1",
         {},
         R"({"t":"display","n":1})",
         false,
         {"bounds 64 0 64 32"},
         {},
         1,
         {"switched to display 1\n"}},
        {"display without n",
         {},
         R"({"t":"display"})",
         false,
         {"bounds 0 0 64 32"},
         {},
         0,
         {"switched to display 0\n"}},
        {"display -1", {}, R"({"t":"display","n":-1})", false, {}, {}, 0, {}},
        {"display 2 of 2", {}, R"({"t":"display","n":2})", false, {}, {}, 0, {}},
        {"display 1.5", {}, R"({"t":"display","n":1.5})", false, {}, {}, 0, {}},
        {"an input event with control",
         control,
         R"({"t":"mousemove","x":0.5,"y":0.5})",
         false,
         {"apply mousemove"},
         {},
         0,
         {}},
        {"binary input event",
         control,
         R"({"t":"key","code":"KeyA","down":true})",
         true,
         {"apply key"},
         {},
         0,
         {}},
        {"an input event without control", clip, R"({"t":"mousemove"})", false, {}, {}, 0, {}},
        {"an event of no kind", control, R"({})", false, {"apply "}, {}, 0, {}},
        {"x a string", control, R"({"t":"mousemove","x":"1"})", false, {}, {}, 0, {}},
        {"not JSON", Capabilities::all(), "clip", false, {}, {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(with(Codec::Jpeg, c.caps));
        ASSERT_FALSE(f.session->start());
        auto input = f.pc()->channel("input");
        LogLines logs;
        input->fireMessage(c.message, c.binary);
        std::vector<std::string> calls = f.injector->calls.get();
        calls.erase(calls.begin());  // the start's bounds
        EXPECT_EQ(calls, c.injector);
        EXPECT_EQ(f.clipboard->texts.get(), c.clipboard);
        EXPECT_EQ(f.host.display, c.display);
        EXPECT_EQ(logs.lines(), c.logs);
        EXPECT_TRUE(input->sent().empty());  // never answered
    }
}

TEST(InputChannel, SwitchingToTheCurrentDisplayStillLogs) {
    Fixture f;
    f.host.display = 1;
    LogLines logs;
    f.session->setDisplay(1);
    f.session->setDisplay(1);
    EXPECT_EQ(logs.count("switched to display 1\n"), 2);
    EXPECT_EQ(f.injector->calls.get(),
              (std::vector<std::string>{"bounds 64 0 64 32", "bounds 64 0 64 32"}));
}

}  // namespace
}  // namespace qr::session
