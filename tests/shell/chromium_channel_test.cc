// The shell channel between our WebRTC layer and a console in headless
// Chromium: a real peer no one here wrote.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "json/record.h"
#include "json/value.h"
#include "peers/chromium_console.h"
#include "shell/channel.h"
#include "support/temp_dir.h"

namespace qr::shell {
namespace {

using namespace std::chrono_literals;
using testpeer::ChromiumConsole;
using Json = testpeer::Json;
namespace fs = std::filesystem;

class ShellToChromium : public testing::Test {
  protected:
    void SetUp() override {
        runner_ = newShellRunner((root_ / "state").string());
        auto pc = rtc::makeFactory()->create({});
        ASSERT_TRUE(pc.ok()) << pc.error().text();
        pc_ = *pc;
        auto ch = pc_->createDataChannel("shell");
        ASSERT_TRUE(ch.ok()) << ch.error().text();
        channel_ = *ch;
        setupShellChannel(channel_, runner_, ShellGrant::Granted, nullptr);
        auto e = console_.start(pc_, {"shell"});
        ASSERT_FALSE(e) << e.text();
    }
    void TearDown() override {
        runner_->waitForRequests();
        for (pid_t p : leftovers_) ::kill(p, SIGKILL);
    }
    std::vector<std::string> audit() {
        std::vector<std::string> out;
        std::ifstream in(runner_->auditPath(localDay(std::chrono::system_clock::now())));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    void request(const std::string& text) {
        auto e = console_.sendText("shell", text);
        ASSERT_FALSE(e) << e.text();
    }

    testsupport::TempDir tmp_{"qr-shell-chromium"};
    fs::path root_{tmp_.path()};
    std::shared_ptr<ShellRunner> runner_;
    rtc::PeerConnectionPtr pc_;
    rtc::DataChannelPtr channel_;
    ChromiumConsole console_;
    std::vector<pid_t> leftovers_;
};

TEST_F(ShellToChromium, InfoOnOpenThenACommandAndAnInfoRequest) {
    auto info = console_.waitText("shell", R"({"t":"info","os":"linux","hostname":)");
    ASSERT_TRUE(info.ok()) << info.error().text();
    EXPECT_EQ(info->value("seq", -1), 0);

    request(R"({"id":1,"cmd":"echo hi; echo oops >&2; exit 3"})");
    auto out = console_.waitText("shell", R"({"id":1,"t":"out")");
    ASSERT_TRUE(out.ok()) << out.error().text();
    EXPECT_EQ(out->value("text", ""), R"({"id":1,"t":"out","data":"hi\n"})");
    auto err = console_.waitText("shell", R"({"id":1,"t":"err")");
    ASSERT_TRUE(err.ok()) << err.error().text();
    EXPECT_EQ(err->value("text", ""), R"({"id":1,"t":"err","data":"oops\n"})");
    auto exit = console_.waitText("shell", R"({"id":1,"t":"exit")");
    ASSERT_TRUE(exit.ok()) << exit.error().text();
    EXPECT_EQ(exit->value("text", ""), R"({"id":1,"t":"exit","code":3})");

    request(R"({"t":"info"})");
    auto again = console_.waitText("shell", R"({"t":"info")");
    ASSERT_TRUE(again.ok()) << again.error().text();
    EXPECT_EQ(again->value("text", ""), info->value("text", ""));
    runner_->waitForRequests();
    EXPECT_EQ(audit().size(), 1u);
}

TEST_F(ShellToChromium, SixteenMiBOfYesReachTheBrowserInOrder) {
    request(R"({"id":2,"cmd":"yes"})");
    auto exit = console_.waitText("shell", R"({"id":2,"t":"exit")", 90s);
    ASSERT_TRUE(exit.ok()) << exit.error().text();
    EXPECT_EQ(exit->value("text", ""), R"({"id":2,"t":"exit","code":-1})");
    // Every earlier message, in order: output events (their text is not
    // reported above 4,096 bytes; the head names the kind), then the notice.
    // Message 0 is the info record the channel got when it opened.
    auto lines = console_.peer().take(
        [](const Json& j) { return j.value("type", "") == "message" && j.value("seq", 0) > 0; });
    ASSERT_GE(lines.size(), 3u);
    std::string outHead;
    for (unsigned char c : std::string(R"({"id":2,"t":"out)")) outHead += fmt::format("{:02x}", c);
    const size_t overhead = json::encode(ShellEvent{2, "out", "x", std::nullopt, ""}).size() - 1;
    size_t escaped = 0;
    int64_t lastSeq = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        const auto& j = lines[i];
        EXPECT_EQ(j.value("seq", int64_t{-1}), lastSeq + 1) << j.dump();
        lastSeq = j.value("seq", int64_t{-1});
        ASSERT_EQ(j.value("head", "").substr(0, outHead.size()), outHead) << j.dump();
        escaped += j.value("size", size_t{0}) - overhead;
    }
    // "y\n" is three bytes as JSON text: 16 MiB of it is 8,388,608 × 3.
    EXPECT_EQ(escaped, 25165824u);
    EXPECT_EQ(lines.back()
                  .value("text", "")
                  .rfind(R"({"id":2,"t":"err","data":"\n[输出超过 16777216 字节上限)", 0),
              0u);
}

TEST_F(ShellToChromium, TheBrowserClosingTheChannelKillsTheCommandButNotItsBackground) {
    request(R"({"id":3,"cmd":"sleep 100 & echo $!"})");
    auto bg = console_.waitText("shell", R"({"id":3,"t":"out")");
    ASSERT_TRUE(bg.ok()) << bg.error().text();
    auto v = json::parse(bg->value("text", ""));
    ASSERT_TRUE(v.ok());
    pid_t bgPid = std::stoi(v->find("data")->text());
    leftovers_.push_back(bgPid);
    ASSERT_TRUE(console_.waitText("shell", R"({"id":3,"t":"exit","code":0})").ok());

    request(R"({"id":4,"cmd":"echo started; exec sleep 300","timeout":300})");
    ASSERT_TRUE(console_.waitText("shell", R"({"id":4,"t":"out","data":"started\n"})").ok());
    auto closedAt = std::chrono::steady_clock::now();
    ASSERT_FALSE(console_.peer().send({{"type", "close"}, {"label", "shell"}}));
    runner_->waitForRequests();
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 6s);
    EXPECT_EQ(::kill(bgPid, 0), 0) << "the earlier command's background sleep was killed";
    auto lines = audit();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find(R"("cmd":"echo started; exec sleep 300","code":-1,"ms":)"),
              std::string::npos)
        << lines[1];
}

}  // namespace
}  // namespace qr::shell
