// The fixture of the browser tests: the signaling server, the agent on an
// Xvfb desktop with two monitors, and the operator console in headless
// Chromium, or Firefox with QR_E2E_BROWSER=firefox (console_e2e.mjs runs one
// scenario per browser).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "server_process.h"
#include "support/desktop.h"
#include "support/dialog.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace qr::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using server::test::Child;
using server::test::Output;
using server::test::ServerProcess;
namespace fs = std::filesystem;

// The agent program; QR_E2E_AGENT names another build of it.
inline std::string agentProgram() {
    const char* other = std::getenv("QR_E2E_AGENT");
    return other && *other ? other : server::test::kAgentProgram;
}

inline std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline const std::string kToken = "e2e-operator-token";

// The browser console_e2e.mjs drives: "chromium" or "firefox".
inline std::string browserName() {
    const char* b = std::getenv("QR_E2E_BROWSER");
    return b && *b ? b : "chromium";
}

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

    void TearDown() override {
        browser_.reset();
        // A browser killed with its driver may still be going away, deleting
        // in its profile while a removal walks it: removed until it stays
        // gone, before home_ goes.
        EXPECT_TRUE(testsupport::waitUntil(
            [&] {
                std::error_code ec;
                fs::remove_all(browserTmp(), ec);
                return !fs::exists(browserTmp(), ec);
            },
            20s))
            << "the browser's files stayed in " << browserTmp();
    }

    fs::path browserTmp() const { return fs::path(home_.path()) / "browser-tmp"; }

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
        std::vector<std::string> argv{agentProgram(), "-server",
                                      agentServer_ ? agentServer_->base() : server_->base()};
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
        o.in = testsupport::Stream::Pipe;  // for scenarios that wait to be told to go on
        o.err = testsupport::Stream::Pipe;
        o.ownGroup = true;  // killed with its Chromium
        o.env = std::move(env);
        // The browser's profile, and the files it is given, stay in ours.
        fs::create_directories(browserTmp());
        o.env.emplace("TMPDIR", browserTmp().string());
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
        EXPECT_EQ(status, 0) << detail();
        return steps();
    }

    // The steps the browser has printed so far.
    std::vector<Json> steps() const {
        std::vector<Json> out;
        std::istringstream in(browser_->text(Output::Out));
        std::string line;
        while (std::getline(in, line))
            if (!line.empty() && line[0] == '{') out.push_back(Json::parse(line, nullptr, false));
        return out;
    }

    // Waits for the browser's step of this name and returns it (null when
    // it did not come).
    Json waitStep(const std::string& name, std::chrono::milliseconds timeout = 120s) {
        const std::string needle = "{\"step\":\"" + name + "\"";
        if (!browser_->waitForText(Output::Out, needle, timeout)) return nullptr;
        for (const Json& step : steps())
            if (step.is_object() && step.value("step", "") == name) return step;
        return nullptr;
    }

    // Runs a program of the desktop (looked up on PATH) to its end; true
    // when it exited with 0.
    bool runTool(const std::vector<std::string>& argv) {
        Child::Options o;
        o.searchPath = true;
        o.env = {{"DISPLAY", desk_.server.name()}};
        o.err = testsupport::Stream::Null;
        o.out = testsupport::Stream::Null;
        Child c(argv, o);
        auto status = c.wait(30s);
        if (!status) c.kill();
        return status == 0;
    }

    std::string detail() const {
        return "browser:\n" + browser_->text(Output::Out) + browser_->text(Output::Err) +
               "\nagent:\n" + agent_->text(Output::Err) + "\nserver:\n" + server_->log();
    }

    // Answers the agent's consent question on the desktop with a key.
    bool answerConsent(const std::vector<std::string>& keys) {
        return testsupport::answerDialog(desk_.server.name(), "远程协助请求", keys, 30s);
    }

    testsupport::Desktop desk_;
    testsupport::TempDir home_{"qr-e2e-home"};
    std::unique_ptr<ServerProcess> server_;  // the console's
    ServerProcess* agentServer_ = nullptr;   // the agent's, when not server_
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

}  // namespace qr::e2e
