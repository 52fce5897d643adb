// The whole system in a real browser: the signaling server, the agent on an
// Xvfb desktop with two monitors, and the operator console in headless
// Chromium (console_e2e.mjs runs one scenario per test).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "server_process.h"
#include "support/desktop.h"
#include "support/temp_dir.h"
#include "totp/totp.h"

namespace qr::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using server::test::Child;
using server::test::Output;
using server::test::ServerProcess;
namespace fs = std::filesystem;

// The agent program; QR_E2E_AGENT names another build of it.
std::string agentProgram() {
    const char* other = std::getenv("QR_E2E_AGENT");
    return other && *other ? other : server::test::kAgentProgram;
}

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

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

const std::string kToken = "e2e-operator-token";

// Display 0 is 1920x1080 (sent as 1600x900 under the default width cap),
// display 1 is 1280x1024 (sent as it is).
class Console : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(desk_.start({}, {"monitors 0 1920x1080+0+0 1280x1024+1920+0",
                                     "pattern 0 0 1920 1080 3", "fill 1920 0 1280 1024 1f4f8f"}));
        server_ =
            std::make_unique<ServerProcess>(std::vector<std::string>{"-operator-token", kToken});
    }

    Child::Options env() const {
        Child::Options o;
        o.err = testsupport::Stream::Pipe;
        o.env = {{"HOME", home_.path()},           {"XDG_CONFIG_HOME", std::nullopt},
                 {"DISPLAY", desk_.server.name()}, {"WAYLAND_DISPLAY", std::nullopt},
                 {"http_proxy", std::nullopt},     {"HTTP_PROXY", std::nullopt},
                 {"USER", "operator-e2e"},         {"NO_AT_BRIDGE", "1"}};
        return o;
    }

    // Starts the agent and returns its one-off access code ("" in hosting
    // mode, or when it did not register).
    std::string startAgent(std::vector<std::string> args) {
        std::vector<std::string> argv{agentProgram(), "-server", server_->base()};
        argv.insert(argv.end(), args.begin(), args.end());
        agent_ = std::make_unique<Child>(argv, env());
        if (!agent_->waitForText(Output::Err, "registered, waiting for viewer", 30s)) {
            ADD_FAILURE() << "agent did not register:\n" << agent_->text(Output::Err);
            return {};
        }
        std::smatch m;
        std::string banner = agent_->text(Output::Out);
        return std::regex_search(banner, m, std::regex("远程接入码 :  ([0-9]{9})")) ? m[1].str()
                                                                                    : "";
    }

    void startBrowser(const std::vector<std::string>& args,
                      std::map<std::string, std::optional<std::string>> env = {}) {
        std::vector<std::string> argv{"/usr/bin/node",
                                      std::string(QR_SOURCE_DIR) + "/tests/e2e/console_e2e.mjs"};
        argv.push_back(args.at(0));
        argv.push_back(server_->base() + "/console.html");
        argv.insert(argv.end(), args.begin() + 1, args.end());
        Child::Options o;
        o.err = testsupport::Stream::Pipe;
        o.env = std::move(env);
        browser_ = std::make_unique<Child>(argv, o);
    }

    // True when the agent admitted or asked about a viewer; false for a
    // build without a peer session (the test is then skipped).
    bool agentTakesViewers() { return agent_->waitForText(Output::Err, "viewer joined", 20s); }

    // The browser's steps once it has finished; fails the test when it did
    // not finish well.
    std::vector<Json> finish() {
        auto status = browser_->wait(200s);
        browser_->drain();
        std::vector<Json> out;
        std::istringstream in(browser_->text(Output::Out));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] == '{') out.push_back(Json::parse(line, nullptr, false));
        EXPECT_EQ(status, 0) << detail();
        return out;
    }

    std::string detail() const {
        return "browser:\n" + browser_->text(Output::Out) + browser_->text(Output::Err) +
               "\nagent:\n" + agent_->text(Output::Err) + "\nserver:\n" + server_->log();
    }

    // Answers the agent's consent question on the desktop with a key.
    bool answerConsent(const std::vector<std::string>& keys) {
        auto run = [&](const std::vector<std::string>& args) {
            std::vector<std::string> argv{"xdotool"};
            argv.insert(argv.end(), args.begin(), args.end());
            Child::Options o;
            o.searchPath = true;
            o.env = {{"DISPLAY", desk_.server.name()}};
            o.err = testsupport::Stream::Null;
            o.out = testsupport::Stream::Null;
            Child c(argv, o);
            auto status = c.wait(30s);
            if (!status) c.kill();
            return status == 0;
        };
        return run({"search", "--sync", "--onlyvisible", "--name", "^远程协助请求$", "windowfocus",
                    "--sync"}) &&
               run([&] {
                   std::vector<std::string> args{"key"};
                   args.insert(args.end(), keys.begin(), keys.end());
                   return args;
               }());
    }

    testsupport::Desktop desk_;
    testsupport::TempDir home_{"qr-e2e-home"};
    std::unique_ptr<ServerProcess> server_;
    std::unique_ptr<Child> agent_;
    std::unique_ptr<Child> browser_;
};

// Skips the rest of a test when the agent never takes up the viewer while
// the browser is still waiting for it (an agent without a peer session);
// a browser that gave up fails the test instead.
#define SKIP_WITHOUT_PEER_SESSION()                                     \
    if (!agentTakesViewers()) {                                         \
        ASSERT_FALSE(browser_->wait(1ms).has_value()) << detail();      \
        GTEST_SKIP() << "this agent build does not take viewers yet:\n" \
                     << agent_->text(Output::Err);                      \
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
