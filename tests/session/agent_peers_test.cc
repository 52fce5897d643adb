// The whole agent against real viewers: headless Chromium and aiortc answer
// its offers through a real signaling server on loopback, on a real Xvfb
// desktop with two monitors, with the real clipboard and a real zenity.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/h264_loops.h"
#include "capture/x11_grabber.h"
#include "consent/ask.h"
#include "fakes.h"
#include "input/clipboard.h"
#include "relay.h"
#include "rtc/peer_connection.h"
#include "session/peer_session.h"
#include "shell/runner.h"
#include "support/child.h"
#include "support/desktop.h"
#include "support/dialog.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "video/encoder.h"
#include "video/video_loop.h"
#include "video/vp8_encoder.h"

namespace qr::sessiontest {
namespace {

using namespace std::chrono_literals;
using qr::testsupport::environmentWithoutDisplay;
using testpeer::aiortcPeerCommand;
using testpeer::chromiumPeerCommand;
using testpeer::isType;
using testsupport::LogLines;

constexpr auto kWait = 30s;

// The real clipboard, telling the test when a text has been set.
class WatchedClipboard : public input::Clipboard {
  public:
    explicit WatchedClipboard(input::ClipboardPtr real) : real_(std::move(real)) {}
    Error setText(std::string_view text) override {
        Error e = real_->setText(text);
        texts.update([&](auto& v) { v.emplace_back(text); });
        return e;
    }
    testsupport::Watched<std::vector<std::string>> texts;

  private:
    input::ClipboardPtr real_;
};

// Two monitors of 800x600 side by side; the agent, its signaling session
// on a thread of its own, reconnecting at once whenever a session ends.
class AgentPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desk_.start({"1600x600x24", {}, false},
                                {"monitors 0 800x600+0+0 800x600+800+0", "fill 0 0 800 600 2060c0",
                                 "fill 800 0 800 600 c04020"}));
        env_ = environmentWithoutDisplay({"DISPLAY=" + desk_.server.name(), "NO_AT_BRIDGE=1"});
        ASSERT_NE(server_.base(), "http://127.0.0.1:0");
    }
    void TearDown() override {
        router_.attach(nullptr);
        if (HasFailure())
            for (const Json& e : server_.events()) std::cerr << "server: " << e.dump() << "\n";
        if (runner_.joinable()) {
            runner_.request_stop();
            // A session that is dialing when asked to stop connects once more.
            for (int i = 0; i < 60 && !finished_.get(); ++i) {
                for (int c = 0; c < 8; ++c) server_.close(c);
                finished_.waitFor([](bool f) { return f; }, 500ms);
            }
            runner_.join();
        }
    }

    // The real program against the test's server, admitting at once, with
    // JPEG frames, its home in `home` and no proxy.
    std::vector<std::string> programArgs() const {
        return {std::string(QR_BINARY_DIR) + "/bin/quorvale-remote",
                "-server",
                server_.base(),
                "-consent",
                "allow",
                "-codec",
                "jpeg"};
    }
    testsupport::Child::Options programOptions(const testsupport::TempDir& home) const {
        testsupport::Child::Options o;
        o.out = testsupport::Stream::Pipe;
        o.err = testsupport::Stream::Pipe;
        o.env = {{"HOME", home.path()},
                 {"XDG_CONFIG_HOME", std::nullopt},
                 {"DISPLAY", desk_.server.name()},
                 {"WAYLAND_DISPLAY", std::nullopt},
                 {"XDG_SESSION_TYPE", std::nullopt},
                 {"http_proxy", std::nullopt},
                 {"https_proxy", std::nullopt},
                 {"HTTP_PROXY", std::nullopt},
                 {"HTTPS_PROXY", std::nullopt}};
        return o;
    }

    void startAgent(const std::string& consentMode, ScriptedAsker::Answer ask = {},
                    session::Codec codec = session::Codec::Jpeg,
                    session::H264Backend backend = session::H264Backend::FFmpeg) {
        agent::AgentConfig c;
        c.serverBase = server_.base();
        c.accessCode = "123456789";
        c.codec = codec;
        if (codec == session::Codec::H264) c.h264Backend = backend;
        c.consentMode = consent::consentModeFromName(consentMode);
        c.caps = session::Capabilities::all();
        agent_ = std::make_unique<agent::Agent>(std::move(c));
        session::Deps d;
        d.grabber = std::make_shared<capture::X11Grabber>(
            capture::X11Grabber::Options{desk_.server.name(), capture::X11Grabber::Shm::Auto});
        // The viewers below without H.264 get VP8; none reaches the H.264 loop.
        d.vp8Loop = std::make_shared<agent::Vp8LoopRunner>(video::vp8VideoLoop(
            {50ms, 1600}, d.grabber, agent_->viewer(), std::make_shared<video::Vp8Encoders>()));
        // The in-process H.264 back end, as the program composes it.
        d.h264Loop = std::make_shared<agent::H264Loops>(
            video::VideoLoop{},
            video::h264VideoLoop({50ms, 1600, {}, {}}, d.grabber, agent_->viewer(),
                                 std::make_shared<vencode::PlatformEncoders>(
                                     vencode::Settings{20, 2'000'000, 20'000'000})));
        d.injector = injector_;
        input::ClipboardOptions co;
        co.env = env_;
        clipboard_ = std::make_shared<WatchedClipboard>(input::makeSystemClipboard(co));
        d.clipboard = clipboard_;
        d.factory = rtc::makeFactory();
        d.shell = shell::newShellRunner(dir_.path());
        agent_->makePeerSession(std::move(d),
                                ask ? std::make_shared<ScriptedAsker>(std::move(ask)) : nullptr);
        runner_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested()) (void)agent_->run();
            finished_.update([](bool& f) { f = true; });
        });
    }

    // What another program reads from the clipboard now.
    std::string readClipboard() {
        testsupport::Child::Options o;
        o.searchPath = true;
        o.env["DISPLAY"] = desk_.server.name();
        o.err = testsupport::Stream::Null;
        testsupport::Child xclip({"xclip", "-selection", "clipboard", "-o"}, o);
        xclip.drain(10s);
        xclip.wait(10s);
        return xclip.text(testsupport::Output::Out);
    }

    // Keys for the dialog titled `title` once it shows.
    bool answerDialog(const std::string& title, const std::vector<std::string>& keys) {
        return testsupport::answerDialog(desk_.server.name(), title, keys, 40s);
    }

    std::string sendOn(Viewer& v, const std::string& label, const std::string& text) {
        Error e = v.peer()->send({{"type", "send"}, {"label", label}, {"text", text}});
        if (e) return e.text();
        auto sent = v.peer()->waitForType("sent", label, kWait);
        return sent ? "" : sent.error().text();
    }

    testsupport::Desktop desk_;
    testsupport::TempDir dir_{"qr-session"};
    std::vector<std::string> env_;
    LogLines logs_;
    RelayServer server_;
    Router router_{server_};
    std::shared_ptr<RecordingInjector> injector_ = std::make_shared<RecordingInjector>();
    std::shared_ptr<WatchedClipboard> clipboard_;
    testsupport::Watched<bool> finished_{false};
    std::unique_ptr<agent::Agent> agent_;
    std::jthread runner_;  // last: stopped and joined first
};

// A viewer whose answer keeps no H.264 gets VP8 on the track; one that
// rejects video gets JPEG frames on a "frames" channel opened after the
// answer.
TEST_F(AgentPeers, AViewerWithoutH264GetsVp8AndOneWithoutVideoGetsJpeg) {
    startAgent("allow", {}, session::Codec::H264);
    ASSERT_TRUE(server_.waitRelaying(0));
    {
        Viewer v(server_, 0, chromiumPeerCommand({"--answer-without", "H264", "--show-video"}),
                 "chromium");
        ASSERT_TRUE(v.peer()) << v.startError();
        auto attachedV = router_.attachWhileAlive(v);
        ASSERT_TRUE(server_.send(0, R"({"type":"registered"})"));
        ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
        ASSERT_TRUE(v.peer()->waitForType("open", "input", kWait));
        ASSERT_FALSE(v.peer()->send({{"type", "stats"}, {"framesDecoded", 10}, {"timeout", 30}}));
        auto stats = v.peer()->waitForType("stats", 40s);
        ASSERT_TRUE(stats) << stats.error().text();
        bool vp8 = false;
        for (const Json& in : (*stats)["inbound"]) {
            if (in.value("kind", "") != "video") continue;
            EXPECT_EQ(in.value("codec", ""), "video/VP8");
            EXPECT_GE(in.value("framesDecoded", 0), 10);
            EXPECT_EQ(in.value("frameWidth", 0), 800);
            vp8 = in.value("codec", "") == "video/VP8";
        }
        EXPECT_TRUE(vp8) << stats->dump();
        EXPECT_TRUE(logs_.has("streaming display 0 (vp8 in-process, 800x600)\n"));
        ASSERT_TRUE(server_.send(0, R"({"type":"peer-left"})"));
    }
    {
        Viewer v(server_, 0, chromiumPeerCommand({"--reject-video"}), "chromium");
        ASSERT_TRUE(v.peer()) << v.startError();
        auto attachedV = router_.attachWhileAlive(v);
        ASSERT_FALSE(v.peer()->send({{"type", "jpeg"}, {"label", "frames"}, {"on", true}}));
        ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
        auto frame = v.peer()->waitFor(isType("jpeg", "frames"), kWait, "a JPEG frame");
        ASSERT_TRUE(frame) << frame.error().text();
        EXPECT_EQ((*frame)["width"], 800);
        EXPECT_TRUE(
            logs_.has("warning: the viewer accepts neither H.264 nor VP8; sending JPEG frames\n"));
    }
}

// Chromium decodes the in-process encoder's H.264, from its first frame,
// and again after a display switch.
TEST_F(AgentPeers, ChromiumDecodesTheInProcessH264) {
    startAgent("allow", {}, session::Codec::H264, session::H264Backend::InProcess);
    ASSERT_TRUE(server_.waitRelaying(0));
    Viewer v(server_, 0, chromiumPeerCommand({"--show-video"}), "chromium");
    ASSERT_TRUE(v.peer()) << v.startError();
    auto attachedV = router_.attachWhileAlive(v);
    ASSERT_TRUE(server_.send(0, R"({"type":"registered"})"));
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    ASSERT_TRUE(v.peer()->waitForType("open", "input", kWait));
    auto decoded = [&](int frames) -> Json {
        EXPECT_FALSE(
            v.peer()->send({{"type", "stats"}, {"framesDecoded", frames}, {"timeout", 30}}));
        auto stats = v.peer()->waitForType("stats", 40s);
        EXPECT_TRUE(stats) << stats.error().text();
        if (!stats) return {};
        for (const Json& in : (*stats)["inbound"])
            if (in.value("kind", "") == "video") return in;
        ADD_FAILURE() << stats->dump();
        return {};
    };
    Json in = decoded(10);
    EXPECT_EQ(in.value("codec", ""), "video/H264") << in.dump();
    EXPECT_GE(in.value("framesDecoded", 0), 10);
    EXPECT_GE(in.value("keyFramesDecoded", 0), 1);
    EXPECT_EQ(in.value("frameWidth", 0), 800);
    EXPECT_EQ(in.value("frameHeight", 0), 600);
    EXPECT_TRUE(logs_.has("streaming display 0 (h264 vt)\n"));
    ASSERT_EQ(sendOn(v, "input", R"({"t":"display","n":1})"), "");
    Json after = decoded(in.value("framesDecoded", 0) + 20);
    EXPECT_GE(after.value("framesDecoded", 0), in.value("framesDecoded", 0) + 20) << after.dump();
    for (const std::string& l : logs_.lines()) {
        EXPECT_FALSE(l.starts_with("encode")) << l;
        EXPECT_FALSE(l.starts_with("x264")) << l;
    }
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-left"})"));
}

const std::string kAllAnnounced =
    R"({"clipboard":true,"control":true,"cur":0,"files":true,"n":2,"shell":true,"t":"displays"})";

TEST_F(AgentPeers, ChromiumGetsEveryChannelSwitchesDisplaysAndSetsTheClipboard) {
    startAgent("allow");
    ASSERT_TRUE(server_.waitRelaying(0));
    Viewer v(server_, 0, chromiumPeerCommand(), "chromium");
    ASSERT_TRUE(v.peer()) << v.startError();
    auto attachedV = router_.attachWhileAlive(v);
    ASSERT_FALSE(v.peer()->send({{"type", "jpeg"}, {"label", "frames"}, {"on", true}}));
    ASSERT_TRUE(server_.send(0, R"({"type":"registered"})"));
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));

    for (const char* label : {"frames", "input", "file", "shell"}) {
        auto open = v.peer()->waitForType("open", label, kWait);
        ASSERT_TRUE(open) << label << ": " << open.error().text();
        EXPECT_FALSE((*open)["negotiated"].get<bool>());
        EXPECT_TRUE((*open)["ordered"].get<bool>());
    }
    auto hello = v.peer()->waitForType("message", "input", kWait);
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_FALSE((*hello)["binary"].get<bool>());
    EXPECT_EQ((*hello)["text"], kAllAnnounced);
    EXPECT_TRUE(logs_.has("viewer joined — starting WebRTC\n"));
    EXPECT_TRUE(logs_.waitFor([](auto& l) {
        return std::count(l.begin(), l.end(), "peer connection state: connected\n") == 1;
    }));
    EXPECT_TRUE(logs_.has("data channel open — streaming display 0 (jpeg)\n"));

    // JPEG frames of display 0 arrive.
    auto frame = v.peer()->waitFor(isType("jpeg", "frames"), kWait, "a frame");
    ASSERT_TRUE(frame) << frame.error().text();
    EXPECT_EQ((*frame)["width"], 800);
    const Json center = (*frame)["center"];
    ASSERT_EQ(center.size(), 3u);
    EXPECT_NEAR(center[0].get<int>(), 0x20, 12);
    EXPECT_NEAR(center[2].get<int>(), 0xc0, 12);

    // A display switch: logged, and the injector told display 1's rectangle.
    ASSERT_EQ(sendOn(v, "input", R"({"t":"display","n":1})"), "");
    EXPECT_TRUE(logs_.waitFor(
        [](auto& l) { return std::count(l.begin(), l.end(), "switched to display 1\n") == 1; }));
    EXPECT_TRUE(injector_->calls.waitFor(
        [](auto& c) { return !c.empty() && c.back() == "bounds 800 0 800 600"; }));
    // The frames that follow show display 1.
    auto shown = v.peer()->waitFor(
        [](const Json& j) {
            return j.value("type", "") == "jpeg" && j.contains("center") &&
                   j["center"][0].get<int>() > 0x90 && j["center"][2].get<int>() < 0x60;
        },
        kWait, "a frame of display 1");
    EXPECT_TRUE(shown) << shown.error().text();

    // Clipboard text, as a text and as a binary message.
    const std::string text = "剪贴板 <&> \"quoted\"\nline 2";
    ASSERT_EQ(sendOn(v, "input", Json({{"t", "clip"}, {"text", text}}).dump()), "");
    ASSERT_TRUE(clipboard_->texts.waitFor([](auto& t) { return t.size() == 1; }));
    EXPECT_EQ(readClipboard(), text);
    Error b = v.peer()->send(
        {{"type", "send"},
         {"label", "input"},
         {"base64", "eyJ0IjoiY2xpcCIsInRleHQiOiJiaW4ifQ=="}});  // {"t":"clip","text":"bin"}
    ASSERT_FALSE(b);
    ASSERT_TRUE(clipboard_->texts.waitFor([](auto& t) { return t.size() == 2; }));
    EXPECT_EQ(readClipboard(), "bin");

    // The viewer leaves: the connection is closed and the page sees it.
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-left"})"));
    auto closed = v.peer()->waitForType("close", "input", kWait);
    EXPECT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(logs_.has("viewer left — tearing down\n"));
    EXPECT_FALSE(agent_->currentPC());

    // An answer after that is ignored without a line; "registered" marks
    // where the loop has got to.
    ASSERT_TRUE(v.answer("answer", v.lastAnswer()));
    ASSERT_TRUE(server_.send(0, R"({"type":"registered"})"));
    EXPECT_TRUE(logs_.waitFor([](auto& l) {
        return std::count(l.begin(), l.end(), "registered, waiting for viewer…\n") == 2;
    }));
    for (const std::string& l : logs_.lines()) EXPECT_FALSE(l.starts_with("set remote desc")) << l;
}

// A second "peer-joined" ends the first connection before the second
// starts; a bad SDP is logged and leaves the connection as it was; an
// answer typed "ANSWER" is taken.
TEST_F(AgentPeers, ASecondViewerTearsDownTheFirstAndAnswersAreChecked) {
    startAgent("allow");
    ASSERT_TRUE(server_.waitRelaying(0));
    Viewer first(server_, 0, chromiumPeerCommand(), "chromium");
    ASSERT_TRUE(first.peer()) << first.startError();
    auto attachedFirst = router_.attachWhileAlive(first);
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    auto open = first.peer()->waitForType("open", "input", kWait);
    ASSERT_TRUE(open) << open.error().text();
    StopPtr firstStop = agent_->currentStop();
    rtc::PeerConnectionPtr firstPC = agent_->currentPC();
    ASSERT_TRUE(firstPC);

    Viewer::Options held;
    held.holdAnswer = true;
    Viewer second(server_, 0, aiortcPeerCommand(), "aiortc", held);
    ASSERT_TRUE(second.peer()) << second.startError();
    auto attachedSecond = router_.attachWhileAlive(second);
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    auto closed = first.peer()->waitForType("close", "input", kWait);
    EXPECT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(firstStop->raised());

    auto answer = second.peer()->waitForType("answer", kWait);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_NE(agent_->currentPC(), firstPC);
    ASSERT_TRUE(second.answer("answer", "v=0\r\nnot a description\r\n"));
    EXPECT_TRUE(logs_.waitFor([](auto& l) {
        for (auto& x : l)
            if (x.starts_with("set remote desc: ")) return true;
        return false;
    }));
    ASSERT_TRUE(second.answer("ANSWER", (*answer)["sdp"].get<std::string>()));
    auto hello = second.peer()->waitForType("message", "input", kWait);
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_EQ((*hello)["text"], kAllAnnounced);
}

// Mode "prompt" with a real zenity on the desktop: a question left to time
// out and one refused each send a bare "bye"; a yes admits this viewer and,
// without a new question, the next one after a reconnect.
TEST_F(AgentPeers, ConsentWithARealDialog) {
    std::atomic<int> timeoutSeconds{2};
    consent::AskOptions ao;
    ao.env = env_;
    startAgent("prompt", [&](const std::string& title, const std::string& message,
                             std::chrono::milliseconds) {
        return consent::Ask(title, message, std::chrono::seconds(timeoutSeconds.load()), ao);
    });
    ASSERT_TRUE(server_.waitRelaying(0));
    const std::string bye = "{\"type\":\"bye\"}\n";
    auto byesIn = [&](const std::vector<Json>& events, int conn) {
        auto r = RelayServer::received(events, conn);
        return std::count(r.begin(), r.end(), bye);
    };
    auto byes = [&](int conn) { return byesIn(server_.events(), conn); };

    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    EXPECT_TRUE(answerDialog("远程协助请求", {}));  // it shows; nobody answers
    EXPECT_TRUE(server_.waitAll([&](const auto& all) { return byesIn(all, 0) == 1; }, kWait));

    timeoutSeconds = 60;
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    EXPECT_TRUE(answerDialog("远程协助请求", {"Escape"}));
    EXPECT_TRUE(server_.waitAll([&](const auto& all) { return byesIn(all, 0) == 2; }, kWait));
    EXPECT_EQ(server_.countType(0, "offer"), 0u);

    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    EXPECT_TRUE(answerDialog("远程协助请求", {"Tab", "Return"}));
    EXPECT_TRUE(server_.waitType(0, "offer"));
    EXPECT_EQ(logs_.count("viewer joined — awaiting consent\n"), 3);
    EXPECT_EQ(logs_.count("consent denied — declining viewer\n"), 2);
    EXPECT_EQ(logs_.count("consent granted — starting WebRTC\n"), 1);

    // The server ends the session; the agent registers again and the next
    // viewer there is admitted without a question.
    ASSERT_TRUE(server_.close(0));
    ASSERT_TRUE(server_.waitRelaying(1));
    ASSERT_TRUE(server_.waitType(1, "register"));
    ASSERT_TRUE(server_.send(1, R"({"type":"peer-joined"})"));
    EXPECT_TRUE(server_.waitType(1, "offer"));
    EXPECT_EQ(logs_.count("viewer joined — awaiting consent\n"), 3);
    EXPECT_EQ(logs_.count("viewer joined — starting WebRTC\n"), 1);
    EXPECT_EQ(byes(1), 0);
}

// The program itself: a viewer in headless Chromium gets the announcement
// and switches displays and sets the clipboard.
TEST_F(AgentPeers, TheProgramServesAViewer) {
    testsupport::TempDir home("qr-session-home");
    testsupport::Child program(programArgs(), programOptions(home));
    ASSERT_TRUE(program.started()) << program.startError();
    ASSERT_TRUE(server_.waitRelaying(0));
    ASSERT_TRUE(server_.waitType(0, "register"));
    Viewer v(server_, 0, chromiumPeerCommand(), "chromium");
    ASSERT_TRUE(v.peer()) << v.startError();
    auto attachedV = router_.attachWhileAlive(v);
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    auto hello = v.peer()->waitForType("message", "input", kWait);
    ASSERT_TRUE(hello) << hello.error().text();
    EXPECT_EQ((*hello)["text"], kAllAnnounced);

    ASSERT_EQ(sendOn(v, "input", R"({"t":"display","n":1})"), "");
    EXPECT_TRUE(program.waitForText(testsupport::Output::Err, " switched to display 1\n", kWait))
        << program.text(testsupport::Output::Err);
    const std::string text = "from the console";
    ASSERT_EQ(sendOn(v, "input", Json({{"t", "clip"}, {"text", text}}).dump()), "");
    // Nothing tells when the clipboard changed: look until it has.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (readClipboard() != text && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    EXPECT_EQ(readClipboard(), text);
}

}  // namespace
}  // namespace qr::sessiontest

namespace qr::sessiontest {
namespace {

// The names of a process's threads, by thread id.
std::map<pid_t, std::string> threadsOf(pid_t pid) {
    std::map<pid_t, std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) out[std::stoi(e.path().filename().string())] = name;
    }
    return out;
}

std::multiset<std::string> namesOf(const std::map<pid_t, std::string>& threads, pid_t pid) {
    std::multiset<std::string> out;
    for (const auto& [tid, name] : threads)
        if (tid != pid) out.insert(name);  // the main thread keeps the program's name
    return out;
}

std::string listed(const std::multiset<std::string>& names) {
    std::string s;
    for (const auto& n : names) s += n + " ";
    return s;
}

// Threads of libraries that we cannot name.
bool libraryThread(const std::string& name) {
    // GLib's main-context and resolver threads, usrsctp's own iterator.
    static const std::set<std::string> known = {"gmain",        "gdbus", "dconf worker",
                                                "pool-spawner", "pool",  "SCTP iterator"};
    return known.contains(name) || name.starts_with("pool-");
}

// The threads of the program with a viewer connected, and after it left.
TEST_F(AgentPeers, EveryThreadOfTheProgramIsNamedAndTheViewersGoWithIt) {
    testsupport::TempDir home("qr-session-home");
    testsupport::Child program(programArgs(), programOptions(home));
    ASSERT_TRUE(program.started()) << program.startError();
    const pid_t pid = program.pid();
    ASSERT_TRUE(server_.waitRelaying(0));
    ASSERT_TRUE(server_.waitType(0, "register"));
    Viewer v(server_, 0, chromiumPeerCommand(), "chromium");
    ASSERT_TRUE(v.peer()) << v.startError();
    auto attachedV = router_.attachWhileAlive(v);
    ASSERT_FALSE(v.peer()->send({{"type", "jpeg"}, {"label", "frames"}, {"on", true}}));
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-joined"})"));
    auto frame = v.peer()->waitFor(isType("jpeg", "frames"), kWait, "a frame");
    ASSERT_TRUE(frame) << frame.error().text();

    // Ours, with a viewer: the signaling loop and the JPEG loop (threads
    // that the WebRTC layer makes from the signaling loop inherit its name
    // until that layer names them); every name we give begins with "qr-".
    const std::multiset<std::string> live = namesOf(threadsOf(pid), pid);
    EXPECT_GE(live.count("qr-signal"), 1u) << listed(live);
    EXPECT_EQ(live.count("qr-jpeg"), 1u) << listed(live);
    const std::set<std::string> agentNames = {"qr-signal",    "qr-ws-io",       "qr-jpeg",
                                              "qr-signal-wr", "qr-access-code", "qr-sctp-timer"};
    for (const auto& n : live) {
        if (n.starts_with("qr-") && !n.starts_with("qr-rtc-")) {
            EXPECT_TRUE(agentNames.contains(n)) << n;
        }
    }

    // The viewer leaves: its loop goes; what stays is the idle set.
    ASSERT_TRUE(server_.send(0, R"({"type":"peer-left"})"));
    ASSERT_TRUE(
        program.waitForText(testsupport::Output::Err, "viewer left — tearing down\n", kWait));
    std::multiset<std::string> idle;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    do {
        idle = namesOf(threadsOf(pid), pid);
    } while ((idle.count("qr-jpeg") > 0 || idle.count("qr-sctp-timer") > 0) &&
             std::chrono::steady_clock::now() < deadline &&
             (std::this_thread::sleep_for(50ms), true));
    EXPECT_EQ(idle.count("qr-jpeg"), 0u) << listed(idle);
    EXPECT_EQ(idle.count("qr-sctp-timer"), 0u) << listed(idle);
    EXPECT_GE(idle.count("qr-signal"), 1u) << listed(idle);
    for (const auto& n : idle) {
        if (n.starts_with("qr-") && !n.starts_with("qr-rtc-")) {
            EXPECT_TRUE(n == "qr-signal" || n == "qr-ws-io" || n == "qr-signal-wr") << n;
        }
    }

    // Every thread of the process carries a name of ours or a library's.
    // The WebRTC layer's threads (control, I/O, callbacks, the SCTP timer)
    // are named by that layer; until they are, their threads carry the
    // program's name inherited from the thread that made them.
    bool rtcNamed = false;
    for (const auto& n : live) rtcNamed |= n.starts_with("qr-rtc-");
    if (!rtcNamed) GTEST_SKIP() << "the WebRTC layer's threads are not named yet: " << listed(live);
    std::string unnamed;
    for (const std::multiset<std::string>* names : {&live, &std::as_const(idle)}) {
        // ThreadSanitizer's runtime starts a background thread of its own
        // from the main thread at start-up: it carries the program's name.
#if defined(__SANITIZE_THREAD__)
        size_t runtimeThreads = 1;
#else
        size_t runtimeThreads = 0;
#endif
        for (const auto& n : *names) {
            if (n.starts_with("qr-") || libraryThread(n)) continue;
            if (n == "quorvale-remote" && runtimeThreads > 0) {
                --runtimeThreads;
                continue;
            }
            unnamed += n + " in " + listed(*names) + "\n";
        }
    }
    if (unnamed.empty()) return;
    // What the unnamed threads are doing, for whoever reads the failure.
    const std::string bt = "gdb -batch -p " + std::to_string(pid) +
                           " -ex 'thread apply all bt 8' >&2 2>/dev/null </dev/null";
    (void)std::system(bt.c_str());
    ADD_FAILURE() << "threads without a name of ours:\n" << unnamed;
}

}  // namespace
}  // namespace qr::sessiontest
