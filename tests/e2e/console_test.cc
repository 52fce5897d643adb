// The whole system in a real browser: the console's joins, pictures,
// tools, hosting and consent.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <iostream>
#include <random>
#include <thread>

#include "cluster.h"
#include "console_fixture.h"
#include "totp/totp.h"

namespace qr::e2e {
namespace {

std::string sha256Hex(const std::string& bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

TEST_F(Console, JpegFramesAndDisplaySwitch) {
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    startBrowser({"view", code});
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 3u) << detail();
    const Json& frames = steps[0];
    EXPECT_EQ(frames["frameSize"], Json::array({1600, 900})) << detail();
    EXPECT_EQ(frames["displays"], Json({{"n", 2}, {"cur", 0}})) << detail();
    EXPECT_EQ(frames["buttons"], 2) << detail();
    EXPECT_EQ(frames["state"], "connected") << detail();
    EXPECT_EQ(frames["caps"], Json::parse(R"([["control","on"],["clipboard","on"],)"
                                          R"(["files","on"],["shell","on"]])"))
        << detail();
    EXPECT_EQ(steps[1]["frameSize"], Json::array({1280, 1024})) << detail();
    EXPECT_TRUE(agent_->waitForText(Output::Err, "switched to display 1", 10s)) << detail();
    EXPECT_TRUE(agent_->waitForText(Output::Err, "viewer left — tearing down", 20s)) << detail();
}

// The agent on one server instance, the console on another: the two share
// their registry through Redis.
class ClusterConsole : public Console {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desk_.start({}, {"monitors 0 1920x1080+0+0 1280x1024+1920+0",
                                     "pattern 0 0 1920 1080 3", "fill 1920 0 1280 1024 1f4f8f"}));
        cluster_ = std::make_unique<server::test::ServerCluster>(
            std::vector<std::string>{"-operator-token", kToken});
        server_ = std::move(cluster_->b);
        agentServer_ = cluster_->a.get();
    }
    std::unique_ptr<server::test::ServerCluster> cluster_;
};

TEST_F(ClusterConsole, FramesAndShellAcrossInstances) {
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    startBrowser({"view", code});
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_FALSE(steps.empty()) << detail();
    EXPECT_EQ(steps[0]["frameSize"], Json::array({1600, 900})) << detail();
    EXPECT_EQ(steps[0]["state"], "connected") << detail();
    EXPECT_TRUE(agent_->waitForText(Output::Err, "viewer left — tearing down", 20s)) << detail();

    startBrowser({"tools", code},
                 {{"QR_E2E_PULL_PATH", (fs::path(home_.path()) / "none").string()}});
    Json shell = waitStep("shell");
    ASSERT_TRUE(shell.is_object()) << detail();
    EXPECT_EQ(shell["exits"], Json::array({0, 3})) << detail();
    EXPECT_NE(shell["text"].get<std::string>().find("hi\n"), std::string::npos) << detail();
    EXPECT_TRUE(agentServer_->waitLog("event=register ")) << detail();
    EXPECT_TRUE(server_->waitLog("event=join ")) << detail();
    EXPECT_EQ(server_->log().find("event=register "), std::string::npos) << detail();
    browser_->kill();
}

TEST_F(Console, H264FramesDecoded) {
    std::string code = startAgent({"-codec", "h264", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    if (agent_->text(Output::Err).find("video codec: h264") == std::string::npos)
        GTEST_SKIP() << "no runnable ffmpeg here:\n" << agent_->text(Output::Err);
    startBrowser({"h264", code});
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 2u) << detail();
    EXPECT_GT(steps[0]["later"].get<int>(), steps[0]["first"].get<int>()) << detail();
    EXPECT_EQ(steps[0]["size"], Json::array({1600, 900})) << detail();
}

// ffprobe's view of a recording: codec, size and the frames it counted.
Json probeVideo(const fs::path& file) {
    Child::Options o;
    o.searchPath = true;
    o.err = testsupport::Stream::Pipe;
    Child p({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames", "-of", "json", file.string()},
            o);
    auto status = p.wait(120s);
    p.drain();
    if (status != 0) return Json{{"error", p.text(Output::Err)}};
    Json j = Json::parse(p.text(Output::Out), nullptr, false);
    if (!j.is_object() || !j.contains("streams") || j["streams"].empty())
        return Json{{"error", p.text(Output::Out)}};
    return j["streams"][0];
}

TEST_F(Console, H264AtTheAgentsRateAndRecorded) {
    // Display 2 (1280x1024) is sent at its own size: no frame waits on the
    // scaler, slow in sanitizer builds. A rate below the default 8.
    constexpr int kFps = 5;
    const fs::path dir = fs::path(home_.path()) / "recordings";
    std::string code = startAgent({"-codec", "h264", "-consent", "allow", "-display", "1", "-fps",
                                   std::to_string(kFps), "-record", dir.string()});
    ASSERT_FALSE(code.empty());
    if (agent_->text(Output::Err).find("video codec: h264") == std::string::npos)
        GTEST_SKIP() << "no runnable ffmpeg here:\n" << agent_->text(Output::Err);
    startBrowser({"video-rate", code, "5"});
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 2u) << detail();
    const Json& rate = steps[0];
    EXPECT_EQ(rate["size"], Json::array({1280, 1024})) << detail();
    // About the agent's rate (not the default one): every frame is sent and
    // decoded, none twice; bounds for a loaded machine.
    const double fps = rate["fps"].get<double>();
    EXPECT_GT(fps, kFps * 0.6) << detail();
    EXPECT_LT(fps, kFps * 1.4) << detail();
    std::cout << "decoded " << fps << " frames/s at -fps " << kFps << "\n";

    ASSERT_TRUE(agent_->waitForText(Output::Err, "viewer left — tearing down", 20s)) << detail();
    std::smatch m;
    std::string log = agent_->text(Output::Err);
    ASSERT_TRUE(std::regex_search(log, m, std::regex("recording session to (\\S+)"))) << detail();
    const fs::path file = m[1].str();
    EXPECT_EQ(file.parent_path(), dir);
    ASSERT_TRUE(fs::exists(file)) << detail();
    // Nothing writes to it once the agent is gone.
    agent_->kill();
    Json probe = probeVideo(file);
    EXPECT_EQ(probe.value("codec_name", ""), "h264") << probe.dump();
    EXPECT_EQ(probe.value("width", 0), 1280) << probe.dump();
    EXPECT_EQ(probe.value("height", 0), 1024) << probe.dump();
    // Every frame the page decoded was recorded.
    const int frames = std::stoi(probe.value("nb_read_frames", "0"));
    EXPECT_GT(frames, 0) << probe.dump();
    EXPECT_GE(frames, rate["decoded"].get<int>()) << probe.dump();
}

// With the default codec each browser gets the video its answer binds
// (Chromium: H.264; Debian's Firefox, without H.264: VP8 encoded in the
// agent), decoded at about the agent's rate. The VP8 encoder answers a key
// frame request from the viewer with a key frame, and the picture goes on.
TEST_F(Console, DefaultCodecAtTheAgentsRate) {
    struct Want {
        std::string mime, connectLine;
        bool keyFrameOnRequest;
    };
    const std::map<std::string, Want> wants = {
        {"chromium", {"video/H264", "", false}},
        {"firefox", {"video/VP8", "streaming display 1 (vp8 in-process, 1280x1024)", true}},
    };
    ASSERT_TRUE(wants.count(browserName())) << browserName();
    const Want& want = wants.at(browserName());
    constexpr int kFps = 5;
    std::string code =
        startAgent({"-consent", "allow", "-display", "1", "-fps", std::to_string(kFps)});
    ASSERT_FALSE(code.empty());
    if (agent_->text(Output::Err).find("video codec: h264") == std::string::npos)
        GTEST_SKIP() << "no runnable ffmpeg here:\n" << agent_->text(Output::Err);
    std::vector<std::string> args{"video-rate", code, "5"};
    if (want.keyFrameOnRequest) args.push_back("key-frame");
    startBrowser(args);
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), want.keyFrameOnRequest ? 3u : 2u) << detail();
    const Json& rate = steps[0];
    EXPECT_EQ(rate["codec"], want.mime) << detail();
    if (want.keyFrameOnRequest) {
        // No key frame of the encoder's own while the rate was measured:
        // the one after the request answers it.
        EXPECT_EQ(rate["keyFrames"][0], rate["keyFrames"][1]) << detail();
        const Json& key = steps[1];
        EXPECT_EQ(key["sent"], "sent") << detail();
        EXPECT_GT(key["requests"][1].get<int>(), key["requests"][0].get<int>()) << detail();
        ASSERT_TRUE(key.contains("keyFrameAfterMs")) << "no key frame came\n" << detail();
        std::cout << "key frame " << key["keyFrameAfterMs"] << " ms after the request\n";
        EXPECT_GE(key["framesAfterKeyFrame"].get<int>(), 3) << detail();
    }
    EXPECT_EQ(rate["size"], Json::array({1280, 1024})) << detail();
    const double fps = rate["fps"].get<double>();
    EXPECT_GT(fps, kFps * 0.6) << detail();
    EXPECT_LT(fps, kFps * 1.4) << detail();
    std::cout << browserName() << " decoded " << rate["codec"].get<std::string>() << " at " << fps
              << " frames/s at -fps " << kFps << "\n";
    if (!want.connectLine.empty()) {
        EXPECT_TRUE(agent_->waitForText(Output::Err, want.connectLine, 10s)) << detail();
    }
    EXPECT_TRUE(agent_->waitForText(Output::Err, "viewer left — tearing down", 20s)) << detail();
}

TEST_F(Console, ClipboardShellAndFiles) {
    fs::create_directories(fs::path(home_.path()) / "pull");
    std::string pulled(200 * 1024 + 7, '\0');
    std::mt19937 rng(7);
    for (char& c : pulled) c = static_cast<char>(rng());
    const fs::path pullFile = fs::path(home_.path()) / "pull" / "data.bin";
    std::ofstream(pullFile, std::ios::binary) << pulled;
    const fs::path recv = fs::path(home_.path()) / "recv";

    std::string code =
        startAgent({"-codec", "jpeg", "-consent", "allow", "-recv-dir", recv.string(), "-pull-dir",
                    (fs::path(home_.path()) / "pull").string()});
    ASSERT_FALSE(code.empty());
    startBrowser({"tools", code}, {{"QR_E2E_PULL_PATH", pullFile.string()}});
    SKIP_WITHOUT_PEER_SESSION();
    ASSERT_TRUE(browser_->waitForText(Output::Out, "\"clip\"", 90s)) << detail();

    // The agent's clipboard holds the text once the input channel has set it;
    // nothing announces that, so xclip asks until it answers (or 20 s pass).
    std::string clip;
    for (int i = 0; i < 100 && clip != "clip from the console ✓"; ++i) {
        Child::Options o;
        o.searchPath = true;
        o.env = {{"DISPLAY", desk_.server.name()}};
        o.err = testsupport::Stream::Null;
        Child x({"xclip", "-selection", "clipboard", "-o"}, o);
        x.wait(10s);
        x.drain();
        clip = x.text(Output::Out);
        if (clip != "clip from the console ✓") std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(clip, "clip from the console ✓");

    auto steps = finish();
    ASSERT_EQ(steps.size(), 5u) << detail();
    const Json& shell = steps[1];
    EXPECT_EQ(shell["exits"], Json::array({0, 3})) << detail();
    EXPECT_NE(shell["text"].get<std::string>().find("hi\n"), std::string::npos) << detail();
    EXPECT_NE(shell["info"].get<std::string>().find("operator-e2e@"), std::string::npos)
        << detail();
    const Json& upload = steps[2];
    EXPECT_EQ(upload["uploaded"], 1) << detail();
    EXPECT_EQ(sha256Hex(slurp(recv / "upload.bin")), upload["sha256"]) << detail();
    const Json& pull = steps[3];
    EXPECT_EQ(pull["name"], "data.bin") << detail();
    EXPECT_EQ(pull["size"], pulled.size()) << detail();
    EXPECT_EQ(pull["sha256"], sha256Hex(pulled)) << detail();
}

TEST_F(Console, HostingNeedsPasswordAndCode) {
    startAgent({"-codec", "jpeg", "-hosting", "-2fa", "-name", "front desk"});
    const fs::path dir = fs::path(home_.path()) / ".config/quorvale-remote";
    std::string id = slurp(dir / "device-id");
    std::string secret = slurp(dir / "device-totp");
    startBrowser({"hosting", id, slurp(dir / "device-pass"), totp::Now(secret)},
                 {{"QR_E2E_OPERATOR_TOKEN", kToken}});
    ASSERT_TRUE(browser_->waitForText(Output::Out, "\"wrong-code\"", 60s)) << detail();
    SKIP_WITHOUT_PEER_SESSION();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 5u) << detail();
    EXPECT_EQ(steps[0]["refused"], "operator token required") << detail();
    EXPECT_EQ(steps[0]["listed"], "front desk · " + id) << detail();
    EXPECT_EQ(steps[0]["picked"], id) << detail();
    EXPECT_EQ(steps[1]["error"], "access denied") << detail();
    EXPECT_EQ(steps[2]["error"], "access denied") << detail();
    EXPECT_EQ(steps[3]["device"], "front desk") << detail();
}

TEST_F(Console, ConsentDeclinedThenGranted) {
    std::string code = startAgent({"-codec", "jpeg"});
    ASSERT_FALSE(code.empty());
    startBrowser({"consent", code});
    SKIP_WITHOUT_PEER_SESSION();
    ASSERT_TRUE(agent_->waitForText(Output::Err, "viewer joined — awaiting consent", 30s))
        << detail();
    ASSERT_TRUE(answerConsent({"Escape"})) << detail();
    ASSERT_TRUE(browser_->waitForText(Output::Out, "\"declined\"", 60s)) << detail();
    ASSERT_TRUE(agent_->waitForText(Output::Err, "consent denied — declining viewer", 10s));
    // The second viewer gets a question of its own. It opens with "no"
    // focused: Tab moves to "yes".
    ASSERT_TRUE(agent_->waitFor(
        Output::Err,
        [](const std::string& t) {
            size_t first = t.find("viewer joined — awaiting consent");
            return first != std::string::npos &&
                   t.find("viewer joined — awaiting consent", first + 1) != std::string::npos;
        },
        60s))
        << detail();
    ASSERT_TRUE(answerConsent({"Tab", "space"})) << detail();
    auto steps = finish();
    ASSERT_EQ(steps.size(), 3u) << detail();
    EXPECT_EQ(steps[0]["status"], "the user of that machine declined") << detail();
    EXPECT_TRUE(agent_->waitForText(Output::Err, "consent granted — starting WebRTC", 10s));
}

}  // namespace
}  // namespace qr::e2e
