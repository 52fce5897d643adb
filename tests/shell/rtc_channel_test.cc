// The shell channel over a real data channel of the WebRTC layer.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "json/value.h"
#include "shell/channel.h"
#include "support/rtc_pair.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/watched.h"

namespace qr::shell {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the console received: whole events, or only counts for big streams.
class Console {
  public:
    void take(const rtc::Message& m) {
        auto v = json::parse(m.data);
        const bool isOut = v && v->find("t") && v->find("t")->text() == "out" && v->find("data");
        const size_t out = isOut ? v->find("data")->text().size() : 0;
        seen_.update([&](Seen& s) {
            s.outBytes += out;
            // only the start of a long stream is kept
            if (!isOut || s.outBytes <= 4096) s.messages.push_back(m.data);
        });
    }
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout = 30s) {
        return seen_.waitFor([&](const Seen& s) { return pred(s.messages); }, timeout);
    }
    static auto hasPrefix(std::string prefix) {
        return [prefix](const std::vector<std::string>& ms) {
            for (const auto& m : ms)
                if (m.rfind(prefix, 0) == 0) return true;
            return false;
        };
    }
    std::vector<std::string> messages() { return seen_.get().messages; }
    size_t outBytes() { return seen_.get().outBytes; }

  private:
    struct Seen {
        std::vector<std::string> messages;
        size_t outBytes = 0;
    };
    testsupport::Watched<Seen> seen_;
};

class ShellOverRtc : public testing::Test {
  protected:
    void SetUp() override {
        runner_ = newShellRunner((root_ / "state").string());
        pair_.onRemoteMessage = [this](const rtc::Message& m) { console_.take(m); };
        ASSERT_EQ(pair_.create("shell"), "");
        setupShellChannel(pair_.agentChannel, runner_, ShellGrant::Granted, nullptr);
        ASSERT_EQ(pair_.connect(), "");
        ASSERT_TRUE(console_.waitFor(Console::hasPrefix(R"({"t":"info","os":"linux",)")));
    }
    void TearDown() override {
        runner_->waitForRequests();
        for (pid_t p : leftovers_) ::kill(p, SIGKILL);
    }
    void send(const std::string& text) { ASSERT_FALSE(pair_.remoteChannel()->sendText(text)); }
    std::vector<std::string> audit() {
        std::vector<std::string> out;
        std::ifstream in(runner_->auditPath(localDay(std::chrono::system_clock::now())));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    testsupport::TempDir tmp_{"qr-shell-rtc"};
    fs::path root_{tmp_.path()};
    std::shared_ptr<ShellRunner> runner_;
    Console console_;
    testsupport::RtcPair pair_;
    std::vector<pid_t> leftovers_;
};

TEST_F(ShellOverRtc, EchoHiAndAnInfoRequest) {
    send(R"({"id":1,"cmd":"echo hi"})");
    ASSERT_TRUE(console_.waitFor(Console::hasPrefix(R"({"id":1,"t":"exit")")));
    send(R"({"t":"info"})");
    ASSERT_TRUE(console_.waitFor([](const auto& ms) { return ms.size() == 4; }));
    auto ms = console_.messages();
    EXPECT_EQ(ms[1], R"({"id":1,"t":"out","data":"hi\n"})");
    EXPECT_EQ(ms[2], R"({"id":1,"t":"exit","code":0})");
    EXPECT_EQ(ms[3], ms[0]);
    runner_->waitForRequests();
    EXPECT_EQ(audit().size(), 1u);
}

TEST_F(ShellOverRtc, SixteenMiBOfYesArriveThenTheNoticeAndTheExit) {
    send(R"({"id":2,"cmd":"yes"})");
    ASSERT_TRUE(console_.waitFor(Console::hasPrefix(R"({"id":2,"t":"exit")"), 60s));
    EXPECT_EQ(console_.outBytes(), 16777216u);
    auto ms = console_.messages();
    ASSERT_GE(ms.size(), 3u);
    EXPECT_EQ(
        ms[ms.size() - 2].rfind(R"({"id":2,"t":"err","data":"\n[输出超过 16777216 字节上限)", 0),
        0u);
    EXPECT_EQ(ms.back(), R"({"id":2,"t":"exit","code":-1})");
}

TEST_F(ShellOverRtc, TheConsoleClosingTheChannelKillsTheCommand) {
    send(R"({"id":3,"cmd":"echo started; exec sleep 300","timeout":300})");
    ASSERT_TRUE(console_.waitFor(Console::hasPrefix(R"({"id":3,"t":"out","data":"started\n"})")));
    auto closedAt = std::chrono::steady_clock::now();
    pair_.remoteChannel()->close();
    runner_->waitForRequests();
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 5s);
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("code":-1,"ms":)"), std::string::npos) << lines[0];
}

TEST_F(ShellOverRtc, ABackgroundChildOutlivesTheRunAndTheChannel) {
    send(R"({"id":4,"cmd":"sleep 100 & echo $!"})");
    ASSERT_TRUE(console_.waitFor(Console::hasPrefix(R"({"id":4,"t":"exit","code":0})")));
    auto ms = console_.messages();
    auto v = json::parse(ms[1]);
    ASSERT_TRUE(v.ok());
    pid_t bg = std::stoi(v->find("data")->text());
    leftovers_.push_back(bg);
    runner_->waitForRequests();
    pair_.remoteChannel()->close();
    testsupport::waitUntil(
        [&] { return pair_.agentChannel->readyState() == rtc::ChannelState::Closed; }, 10s);
    ASSERT_EQ(pair_.agentChannel->readyState(), rtc::ChannelState::Closed);
    EXPECT_EQ(::kill(bg, 0), 0) << "the background sleep was killed";
}

}  // namespace
}  // namespace qr::shell
