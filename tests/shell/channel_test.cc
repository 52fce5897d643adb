// The shell channel over a scriptable data channel, with real commands and
// a real audit file.
#include "shell/channel.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "json/value.h"
#include "support/fake_channel.h"
#include "support/log_lines.h"
#include "support/temp_dir.h"
#include "support/watched.h"

namespace qr::shell {
namespace {

using testsupport::LogLines;

using namespace std::chrono_literals;
using testsupport::FakeChannel;
namespace fs = std::filesystem;

const auto kNow = std::chrono::system_clock::from_time_t(1709634030);  // 2024-03-05 10:20:30 UTC

std::vector<std::string> fileLines(const std::string& path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

const json::Value* member(const json::Value& v, std::string_view key) { return v.find(key); }

// Keeps every activity line.
class Posts final : public ActivitySink {
  public:
    explicit Posts(testsupport::Watched<std::vector<std::string>>& all) : all_(all) {}
    void postActivity(std::string_view t) override {
        all_.update([&](std::vector<std::string>& all) { all.emplace_back(t); });
    }

  private:
    testsupport::Watched<std::vector<std::string>>& all_;
};

class ShellChannelTest : public testing::Test {
  protected:
    void SetUp() override {
        runner_ = newShellRunner((root_ / "state").string(), [] { return kNow; });
        auditFile_ = runner_->auditPath(localDay(kNow));
        setupShellChannel(ch_, runner_, ShellGrant::Granted, std::make_shared<Posts>(posts_));
    }
    void TearDown() override { runner_->waitForRequests(); }

    // Sends a request and waits until its exit event went out.
    std::vector<std::string> request(const std::string& text, int64_t id) {
        ch_->fireMessage(text);
        EXPECT_TRUE(waitExit(id)) << text;
        runner_->waitForRequests();
        return eventsOf(id);
    }
    bool waitExit(int64_t id, std::chrono::milliseconds timeout = 20s) {
        // Only exit events are parsed, so a long stream of output stays cheap.
        std::string prefix = R"({"id":)" + std::to_string(id) + R"(,"t":"exit")";
        return ch_->waitFor(
            [&](const std::vector<std::string>& sent) {
                for (const auto& s : sent)
                    if (s.rfind(prefix, 0) == 0) return true;
                return false;
            },
            timeout);
    }
    std::vector<std::string> eventsOf(int64_t id) {
        std::vector<std::string> out;
        for (const auto& s : ch_->sent()) {
            auto v = json::parse(s);
            if (!v) continue;
            auto* i = member(*v, "id");
            if (i && i->text() == std::to_string(id)) out.push_back(s);
        }
        return out;
    }
    std::vector<std::string> posts() { return posts_.get(); }
    size_t postCount() { return posts_.get().size(); }
    // Waits until the status feed has had `n` posts.
    bool waitPosts(size_t n) {
        return posts_.waitFor([&](const std::vector<std::string>& all) { return all.size() >= n; });
    }
    std::vector<std::string> audit() { return fileLines(auditFile_); }

    testsupport::TempDir tmp_{"qr-shell-chan"};
    fs::path root_{tmp_.path()};
    std::shared_ptr<ShellRunner> runner_;
    std::string auditFile_;
    std::shared_ptr<FakeChannel> ch_ = std::make_shared<FakeChannel>();
    testsupport::Watched<std::vector<std::string>> posts_;
};

TEST(ShellInfoRecord, OpenAndInfoRequestSendTheRecordBuiltAtSetUp) {
    ::setenv("USERNAME", "alice", 1);
    ::setenv("USER", "bob", 1);
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    auto runner = std::make_shared<ShellRunner>("/nonexistent", nullptr);
    auto ch = std::make_shared<FakeChannel>();
    setupShellChannel(ch, runner, ShellGrant::Granted, nullptr);
    ::setenv("USERNAME", "carol", 1);  // later changes are not seen

    ch->fireOpen();
    ch->fireMessage(R"({"t":"info","id":9})");
    runner->waitForRequests();
    std::string want = std::string(R"({"t":"info","os":"linux","hostname":")") + host +
                       R"(","user":"alice","defaultShell":"sh"})";
    EXPECT_EQ(ch->sent(), (std::vector<std::string>{want, want}));
    ::unsetenv("USERNAME");
}

TEST(ShellInfoRecord, DeniedChannelSendsAndRunsNothing) {
    auto runner = std::make_shared<ShellRunner>("/nonexistent", nullptr);
    auto ch = std::make_shared<FakeChannel>();
    setupShellChannel(ch, runner, ShellGrant::Denied, nullptr);
    ch->fireOpen();
    ch->fireMessage(R"({"t":"info"})");
    ch->fireMessage(R"({"id":1,"cmd":"echo hi"})");
    runner->waitForRequests();
    EXPECT_TRUE(ch->sent().empty());
}

struct Unreadable {
    const char* name;
    std::string text;
    bool binary;
};

class ShellUnreadable : public ShellChannelTest, public testing::WithParamInterface<Unreadable> {};

TEST_P(ShellUnreadable, GetsNoAnswerAndNoRecord) {
    std::string marker = (root_ / "ran").string();
    std::string text = GetParam().text;
    if (auto p = text.find("MARK"); p != std::string::npos) text.replace(p, 4, marker);
    ch_->fireMessage(text, GetParam().binary);
    runner_->waitForRequests();
    EXPECT_TRUE(ch_->sent().empty());
    EXPECT_TRUE(audit().empty());
    EXPECT_FALSE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellUnreadable,
    testing::Values(
        Unreadable{"binary", R"({"id":1,"cmd":"touch MARK"})", true},
        Unreadable{"timeout_as_string", R"({"id":8,"cmd":"touch MARK","timeout":"30"})", false},
        Unreadable{"fractional_id", R"({"id":1.5,"cmd":"touch MARK"})", false},
        Unreadable{"cmd_as_number", R"({"id":1,"cmd":5})", false},
        Unreadable{"not_json", "touch MARK", false}, Unreadable{"array", R"([1,2])", false},
        Unreadable{"string", R"("touch MARK")", false}, Unreadable{"empty", "", false},
        Unreadable{"trailing_garbage", R"({"id":3,"cmd":"touch MARK"} garbage)", false},
        Unreadable{"second_value", R"({"id":2,"cmd":"touch MARK"}{"id":3})", false},
        Unreadable{"second_value_after_blanks", "{\"id\":2,\"cmd\":\"touch MARK\"}\n 1", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    std::string text;
    int64_t id;
    std::string event;
    std::string auditCmd;
};

class ShellRefusals : public ShellChannelTest, public testing::WithParamInterface<Refusal> {};

TEST_P(ShellRefusals, OneExitEventAndOneRecord) {
    const auto& c = GetParam();
    EXPECT_EQ(request(c.text, c.id), std::vector<std::string>{c.event});
    EXPECT_EQ(ch_->sent().size(), 1u);
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], R"({"cmd":)" + json::quoteString(c.auditCmd) +
                            R"(,"code":-1,"err":"空命令","ms":0,"time":")" + localTimestamp(kNow) +
                            R"("})");
    EXPECT_TRUE(posts().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellRefusals,
    testing::Values(Refusal{"three_spaces", R"({"id":5,"cmd":"   "})", 5,
                            R"({"id":5,"t":"exit","code":-1,"err":"空命令"})", "   "},
                    Refusal{"null", "null", 0, R"({"id":0,"t":"exit","code":-1,"err":"空命令"})",
                            ""},
                    Refusal{"upper_case_info", R"({"id":7,"t":"INFO"})", 7,
                            R"({"id":7,"t":"exit","code":-1,"err":"空命令"})", ""},
                    Refusal{"white_space_only", "{\"id\":6,\"cmd\":\"\\n\\t \\u3000\"}", 6,
                            R"({"id":6,"t":"exit","code":-1,"err":"空命令"})", "\n\t \xE3\x80\x80"},
                    Refusal{"keys_any_case", R"({"ID":4,"CMD":" "})", 4,
                            R"({"id":4,"t":"exit","code":-1,"err":"空命令"})", " "},
                    Refusal{"lone_surrogate_label", R"({"id":3,"cmd":" ","label":"\ud800x"})", 3,
                            R"({"id":3,"t":"exit","code":-1,"err":"空命令"})", " "},
                    Refusal{"invalid_byte_label",
                            "{\"id\":2,\"cmd\":\" \",\"label\":\"a\xff"
                            "b\"}",
                            2, R"({"id":2,"t":"exit","code":-1,"err":"空命令"})", " "},
                    Refusal{"blanks_after_the_value", "{\"id\":1,\"cmd\":\"\"} \r\n\t", 1,
                            R"({"id":1,"t":"exit","code":-1,"err":"空命令"})", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellChannelTest, EchoHiStreamsAndReportsCodeZero) {
    for (const char* t : {R"("t":"exec",)", R"("t":"run",)", ""}) {
        ch_ = std::make_shared<FakeChannel>();
        setupShellChannel(ch_, runner_, ShellGrant::Granted, nullptr);
        auto ev = request(std::string(R"({"id":1,)") + t + R"("cmd":"echo hi"})", 1);
        EXPECT_EQ(ev, (std::vector<std::string>{R"({"id":1,"t":"out","data":"hi\n"})",
                                                R"({"id":1,"t":"exit","code":0})"}))
            << t;
    }
    auto lines = audit();
    ASSERT_EQ(lines.size(), 3u);
    auto v = json::parse(lines[0]);
    ASSERT_TRUE(v.ok());
    std::vector<std::string> keys;
    for (const auto& [k, _] : v->members()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cmd", "code", "ms", "time"}));
    EXPECT_EQ(v->find("cmd")->text(), "echo hi");
    EXPECT_EQ(v->find("code")->text(), "0");
}

TEST_F(ShellChannelTest, ExitCodeAndEscapedOutput) {
    auto ev = request(R"({"id":3,"cmd":"printf '<a&b>\\377x'; exit 3"})", 3);
    EXPECT_EQ(
        ev, (std::vector<std::string>{R"({"id":3,"t":"out","data":"\u003ca\u0026b\u003e\ufffdx"})",
                                      R"({"id":3,"t":"exit","code":3})"}));
}

TEST_F(ShellChannelTest, DeadlineSendsTheNoticeThenTimeout) {
    auto ev = request(R"({"id":2,"cmd":"sleep 300","timeout":1})", 2);
    EXPECT_EQ(ev,
              (std::vector<std::string>{R"({"id":2,"t":"err","data":"[超时 1s, 进程已终止]\n"})",
                                        R"({"id":2,"t":"exit","code":-1,"err":"timeout"})"}));
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    auto v = json::parse(lines[0]);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v->find("err")->text(), "timeout");
    EXPECT_GE(std::stoll(v->find("ms")->text()), 1000);
}

TEST_F(ShellChannelTest, TruncationNoticeComesBeforeTheExit) {
    auto ev = request(R"({"id":4,"cmd":"head -c 20000000 /dev/zero | tr '\\0' a"})", 4);
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(
        ev[ev.size() - 2],
        R"({"id":4,"t":"err","data":"\n[输出超过 16777216 字节上限, 已截断; 请用 Select-Object -First N / more, 或重定向到文件后分段取回]"})");
    EXPECT_EQ(ev.back(), R"({"id":4,"t":"exit","code":-1})");
    size_t bytes = 0;
    for (size_t i = 0; i + 2 < ev.size(); ++i) {
        auto v = json::parse(ev[i]);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->find("t")->text(), "out");
        bytes += v->find("data")->text().size();
    }
    EXPECT_EQ(bytes, 16777216u);
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("\"err\""), std::string::npos);
}

struct ShellName {
    const char* name;
    std::string field;
    std::string logged;
};

class ShellNames : public ShellChannelTest, public testing::WithParamInterface<ShellName> {};

TEST_P(ShellNames, LogsTheNameAndRunsBinSh) {
    LogLines log;
    auto ev = request(R"({"id":1,"cmd":"echo $0",)" + GetParam().field + "}", 1);
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0], R"({"id":1,"t":"out","data":"/bin/sh\n"})");
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"shell exec (shell=" + GetParam().logged + "): echo $0\n"});
}

INSTANTIATE_TEST_SUITE_P(
    Table, ShellNames,
    testing::Values(ShellName{"bash", R"("shell":"bash")", "bash"},
                    ShellName{"auto", R"("shell":"auto")", "sh"},
                    ShellName{"none", R"("label":"")", "sh"},
                    // The viewer's text, escaped and cut in the log line.
                    ShellName{"forged_line",
                              R"("shell":"sh\n2026/01/01 00:00:00 FAKE\u001b[31m\r")",
                              "sh\\n2026/01/01 00:00:00 FAKE\\x1b[31m\\r"},
                    ShellName{"long", "\"shell\":\"" + std::string(2000, 'b') + "\"",
                              std::string(1024, 'b') + "\xE2\x80\xA6"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellChannelTest, WindowsShellsFailToStart) {
    for (const char* shell : {"powershell", "cmd"}) {
        auto ev = request(std::string(R"({"id":1,"shell":")") + shell + R"(","cmd":"dir"})", 1);
        ASSERT_EQ(ev.size(), 1u);
        auto v = json::parse(ev[0]);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->find("code")->text(), "-1");
        std::string err = v->find("err")->text();
        EXPECT_EQ(err.rfind("启动失败: ", 0), 0u) << err;
        auto lines = audit();
        ASSERT_FALSE(lines.empty());
        auto a = json::parse(lines.back());
        EXPECT_EQ(a->find("err")->text(), err);
        EXPECT_EQ(a->find("ms")->text(), "0");
        ch_ = std::make_shared<FakeChannel>();
        setupShellChannel(ch_, runner_, ShellGrant::Granted, nullptr);
    }
}

TEST_F(ShellChannelTest, TheStatusFeedGetsTheLabelOrTheBriefForm) {
    request(R"({"id":1,"cmd":"  echo   a\n\tb ","label":"磁盘检查"})", 1);
    request(R"({"id":2,"cmd":"  echo   a\n\tb "})", 2);
    EXPECT_EQ(posts(), (std::vector<std::string>{"磁盘检查", "echo a b"}));
}

TEST_F(ShellChannelTest, AFifthCommandIsRefusedAtOnceAndLaterOnesRunAgain) {
    std::string go = (root_ / "go").string();
    std::string wait = R"(while [ ! -e )" + go + R"( ]; do sleep 0.02; done)";
    for (int id = 1; id <= 4; ++id)
        ch_->fireMessage(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + wait + R"("})");
    // Each request posts to the status feed once it holds a slot.
    ASSERT_TRUE(waitPosts(4));
    ASSERT_EQ(postCount(), 4u);

    ch_->fireMessage(R"({"id":5,"cmd":"echo five"})");
    ASSERT_TRUE(waitExit(5));
    EXPECT_EQ(eventsOf(5),
              std::vector<std::string>{
                  R"j({"id":5,"t":"exit","code":-1,"err":"并发已满(同时最多 4 条命令)"})j"});

    std::ofstream(go) << "";
    for (int id = 1; id <= 4; ++id) ASSERT_TRUE(waitExit(id));
    runner_->waitForRequests();
    auto ev = request(R"({"id":6,"cmd":"echo six"})", 6);
    EXPECT_EQ(ev.back(), R"({"id":6,"t":"exit","code":0})");
    auto lines = audit();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_NE(lines[0].find(
                  R"j("cmd":"echo five","code":-1,"err":"并发已满(同时最多 4 条命令)","ms":0)j"),
              std::string::npos);
}

TEST_F(ShellChannelTest, ClosingTheChannelKillsTheCommandAndStillAudits) {
    ch_->fireMessage(R"({"id":1,"cmd":"sleep 300","timeout":300})");
    ASSERT_TRUE(waitPosts(1));
    ASSERT_EQ(postCount(), 1u);
    auto closedAt = std::chrono::steady_clock::now();
    ch_->fireClose();
    runner_->waitForRequests();
    EXPECT_LT(std::chrono::steady_clock::now() - closedAt, 5s);  // the watcher looks once a second
    EXPECT_TRUE(ch_->sent().empty());                            // the closing report is lost
    auto lines = audit();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("cmd":"sleep 300","code":-1,"ms":)"), std::string::npos);
    EXPECT_EQ(lines[0].find("\"err\""), std::string::npos);
}

TEST_F(ShellChannelTest, NoAuditFileNoCommandUntilItCanBeOpened) {
    fs::remove(auditFile_);
    // A new runner finds a directory where the day's file should be.
    fs::create_directory(auditFile_);
    LogLines log;
    runner_ = newShellRunner((root_ / "state").string(), [] { return kNow; });
    setupShellChannel(ch_, runner_, ShellGrant::Granted, nullptr);
    std::string marker = (root_ / "ran").string();
    auto ev = request(R"({"id":1,"cmd":"touch )" + marker + R"("})", 1);
    EXPECT_EQ(
        ev, std::vector<std::string>{
                R"j({"id":1,"t":"exit","code":-1,"err":"审计文件不可写, 拒绝执行(防无痕命令)"})j"});
    EXPECT_FALSE(fs::exists(marker));
    // Start-up, the check and the record each tried and logged.
    EXPECT_EQ(log.lines().size(), 3u);

    fs::remove(auditFile_);
    ev = request(R"({"id":2,"cmd":"touch )" + marker + R"("})", 2);
    EXPECT_EQ(ev, std::vector<std::string>{R"({"id":2,"t":"exit","code":0})"});
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_EQ(audit().size(), 1u);
}

// --- sendShell ---

TEST(SendShell, EncodesEachKindOfEvent) {
    FakeChannel ch;
    EXPECT_FALSE(sendShell(ch, 1, "out", "a<b", std::nullopt, ""));
    EXPECT_FALSE(sendShell(ch, 2, "exit", "", 0, ""));
    EXPECT_FALSE(sendShell(ch, 3, "exit", "", -1, "timeout"));
    EXPECT_FALSE(sendShell(ch, 4, "err", "", std::nullopt, ""));
    EXPECT_EQ(ch.sent(),
              (std::vector<std::string>{
                  R"({"id":1,"t":"out","data":"a\u003cb"})", R"({"id":2,"t":"exit","code":0})",
                  R"({"id":3,"t":"exit","code":-1,"err":"timeout"})", R"({"id":4,"t":"err"})"}));
}

TEST(SendShell, WaitsForAFullQueueToDrain) {
    FakeChannel ch;
    std::atomic<int> checks{0};
    ch.bufferedBy = [&] { return ++checks < 4 ? uint64_t{2097152} : uint64_t{2097151}; };
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sendShell(ch, 1, "out", "x", std::nullopt, ""));
    EXPECT_EQ(checks.load(), 4);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);  // three waits of 50 ms
    EXPECT_EQ(ch.sent().size(), 1u);
}

TEST(SendShell, SendsRegardlessAfterTheLastTry) {
    FakeChannel ch;
    ch.bufferedBy = [] { return uint64_t{1} << 30; };
    FlowControl quick{.interval = 1ms};
    EXPECT_FALSE(sendShell(ch, 1, "out", "x", std::nullopt, "", quick));
    EXPECT_EQ(ch.bufferedCalls(), 200);
    EXPECT_EQ(ch.sent().size(), 1u);
}

TEST(SendShell, AWaitingSenderWakesWhenTheQueueDrainsOrTheChannelCloses) {
    // One check per minute: only the channel's low-amount signal can end
    // these waits in time.
    FlowControl slow{.interval = 60s, .tries = 3};
    for (bool close : {false, true}) {
        FakeChannel ch;
        ch.setBuffered(2097152);
        Error result;
        std::atomic<bool> done{false};
        std::thread sender([&] {
            result = sendShell(ch, 1, "out", "x", std::nullopt, "", slow);
            done = true;
        });
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // Until the sender waits on the signal: a close before that is seen
        // by its own check of the channel ("channel closed").
        while (ch.lowWaiters() < 1 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        EXPECT_EQ(ch.lowWaiters(), 1u);
        EXPECT_TRUE(ch.sent().empty()) << "waits while 2 MiB are queued";
        auto at = std::chrono::steady_clock::now();
        if (close)
            ch.fireClose();
        else
            ch.setBuffered(2097151);
        sender.join();
        EXPECT_LT(std::chrono::steady_clock::now() - at, 10s);
        EXPECT_TRUE(done);
        if (close) {
            EXPECT_EQ(result.text(), "data channel is not open");
            EXPECT_TRUE(ch.sent().empty());
        } else {
            EXPECT_FALSE(result) << result.text();
            EXPECT_EQ(ch.sent().size(), 1u);
        }
    }
}

TEST(SendShell, ChannelClosedOnlyWhileWaitingOnAFullQueue) {
    FakeChannel ch;
    ch.state = rtc::ChannelState::Closed;
    ch.bufferedBy = [] { return uint64_t{3} << 20; };
    EXPECT_EQ(sendShell(ch, 1, "out", "x", std::nullopt, "").text(), "channel closed");
    ch.bufferedBy = [] { return uint64_t{100}; };
    EXPECT_EQ(sendShell(ch, 1, "out", "x", std::nullopt, "").text(), "data channel is not open");
    EXPECT_TRUE(ch.sent().empty());
}

// --- small helpers ---

TEST(TimeoutSeconds, Table) {
    struct Case {
        int64_t in;
        int out;
    } cases[] = {{0, 120},   {-5, 120},  {1, 1},           {30, 30},
                 {900, 900}, {901, 900}, {INT64_MAX, 900}, {INT64_MIN, 120}};
    for (const auto& c : cases) EXPECT_EQ(timeoutSeconds(c.in), c.out) << c.in;
}

TEST(ShellReqDecode, AbsentTimeoutIsZero) {
    auto r = json::decode<ShellReq>(R"({"id":1,"cmd":"x"})");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Timeout, 0);
    EXPECT_EQ(json::encode(*r), R"({"id":1,"cmd":"x"})");
}

TEST(CurrentUser, PrefersUsernameThenUser) {
    struct Case {
        const char* username;
        const char* user;
        std::string want;
    } cases[] = {{"alice", "bob", "alice"},
                 {"", "bob", "bob"},
                 {nullptr, "bob", "bob"},
                 {nullptr, "", ""},
                 {nullptr, nullptr, ""}};
    for (const auto& c : cases) {
        c.username ? ::setenv("USERNAME", c.username, 1) : ::unsetenv("USERNAME");
        c.user ? ::setenv("USER", c.user, 1) : ::unsetenv("USER");
        EXPECT_EQ(currentUser(), c.want);
    }
}

}  // namespace
}  // namespace qr::shell
