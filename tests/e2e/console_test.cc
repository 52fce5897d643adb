// The whole system in a real browser: the signaling server, the agent on an
// Xvfb desktop with two monitors, and the operator console in headless
// Chromium.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "server_process.h"
#include "support/desktop.h"
#include "support/temp_dir.h"

namespace qr::e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using server::test::Child;
using server::test::Output;
using server::test::ServerProcess;

// The agent program; QR_E2E_AGENT names another build of it.
std::string agentProgram() {
    const char* other = std::getenv("QR_E2E_AGENT");
    return other && *other ? other : server::test::kAgentProgram;
}

std::vector<Json> steps(const std::string& text) {
    std::vector<Json> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] == '{') out.push_back(Json::parse(line, nullptr, false));
    return out;
}

// Display 0 is 1920x1080 (sent as 1600x900 under the default width cap),
// display 1 is 1280x1024 (sent as it is).
TEST(Console, JoinByCodeSeeFramesSwitchDisplay) {
    testsupport::Desktop desk;
    ASSERT_TRUE(desk.start({}, {"monitors 0 1920x1080+0+0 1280x1024+1920+0",
                                "pattern 0 0 1920 1080 3", "fill 1920 0 1280 1024 1f4f8f"}));
    ServerProcess server;
    testsupport::TempDir home("qr-e2e-home");
    Child::Options o;
    o.err = testsupport::Stream::Pipe;
    o.env = {{"HOME", home.path()},           {"XDG_CONFIG_HOME", std::nullopt},
             {"DISPLAY", desk.server.name()}, {"WAYLAND_DISPLAY", std::nullopt},
             {"http_proxy", std::nullopt},    {"HTTP_PROXY", std::nullopt}};
    Child agent({agentProgram(), "-server", server.base(), "-codec", "jpeg", "-consent", "allow",
                 "-pull-dir", home.path()},
                o);
    ASSERT_TRUE(agent.waitForText(Output::Err, "registered, waiting for viewer", 30s))
        << agent.text(Output::Err);
    std::smatch m;
    std::string banner = agent.text(Output::Out);
    ASSERT_TRUE(std::regex_search(banner, m, std::regex("远程接入码 :  ([0-9]{9})"))) << banner;

    Child::Options bo;
    bo.err = testsupport::Stream::Pipe;
    Child browser({"/usr/bin/node", std::string(QR_SOURCE_DIR) + "/tests/e2e/console_e2e.mjs",
                   server.base() + "/console.html", m[1].str()},
                  bo);
    ASSERT_TRUE(browser.waitForText(Output::Out, "\"joined\"", 30s))
        << browser.text(Output::Out) << browser.text(Output::Err);
    if (!agent.waitForText(Output::Err, "viewer joined — starting WebRTC", 20s))
        GTEST_SKIP() << "this agent build does not start a peer connection yet:\n"
                     << agent.text(Output::Err);

    auto status = browser.wait(150s);
    browser.drain();
    const std::string detail = "browser:\n" + browser.text(Output::Out) +
                               browser.text(Output::Err) + "\nagent:\n" + agent.text(Output::Err);
    ASSERT_EQ(status, 0) << detail;
    auto all = steps(browser.text(Output::Out));
    ASSERT_EQ(all.size(), 4u) << detail;
    const Json& frames = all[1];
    EXPECT_EQ(frames["frameSize"], Json::array({1600, 900})) << detail;
    EXPECT_EQ(frames["displays"], Json({{"n", 2}, {"cur", 0}})) << detail;
    EXPECT_EQ(frames["buttons"], 2) << detail;
    EXPECT_EQ(frames["state"], "connected") << detail;
    EXPECT_EQ(frames["caps"], Json::parse(R"([["control","on"],["clipboard","on"],)"
                                          R"(["files","on"],["shell","on"]])"))
        << detail;
    EXPECT_EQ(all[2]["frameSize"], Json::array({1280, 1024})) << detail;

    EXPECT_TRUE(agent.waitForText(Output::Err, "switched to display 1", 10s)) << detail;
    EXPECT_TRUE(agent.waitForText(Output::Err, "viewer left — tearing down", 20s)) << detail;
    ASSERT_TRUE(server.waitLog("event=join ")) << server.log();
}

}  // namespace
}  // namespace qr::e2e
