// runProcess against real processes under /bin/sh.
#include "shell/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "recorder.h"
#include "support/descriptor_limit.h"
#include "support/temp_dir.h"

namespace qr::shell {
namespace {

using namespace std::chrono_literals;
using testing_support::KillLog;
using testing_support::Recorder;
namespace fs = std::filesystem;

struct Ran {
    RunResult result;
    std::shared_ptr<std::atomic<bool>> closed;
};

class ProcessTest : public testing::Test {
  protected:
    void TearDown() override {
        for (pid_t p : leftovers_) ::kill(p, SIGKILL);
    }

    RunRequest request(std::string cmd, int timeout = 30, std::string shell = "sh") {
        RunRequest r;
        r.shell = std::move(shell);
        r.command = std::move(cmd);
        r.timeoutSeconds = timeout;
        r.send = rec_.sender();
        r.channelOpen = [this] { return open_.load(); };
        r.channelClosed = closed_;
        return r;
    }
    RunResult run(std::string cmd, int timeout = 30) {
        return runProcess(request(std::move(cmd), timeout), tuning_);
    }
    pid_t readPid(const std::string& file) {
        std::ifstream in(dir_ / file);
        pid_t p = 0;
        in >> p;
        if (p > 0) leftovers_.push_back(p);
        return p;
    }
    std::string path(const std::string& name) { return (dir_ / name).string(); }

    testsupport::TempDir tmp_{"qr-shell-proc"};
    fs::path dir_{tmp_.path()};
    Recorder rec_;
    KillLog kills_;
    RunTuning tuning_{.signal = nullptr};
    std::atomic<bool> open_{true};
    std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<pid_t> leftovers_;
};

bool alive(pid_t p) { return ::kill(p, 0) == 0; }

TEST_F(ProcessTest, EchoHiGivesOneOutEventAndExitZero) {
    auto r = run("echo hi");
    ASSERT_EQ(r.startFailure, "");
    auto ev = rec_.events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, "out");
    EXPECT_EQ(ev[0].text, "hi\n");
    EXPECT_EQ(r.outcome.exitCode, 0);
    EXPECT_FALSE(r.outcome.timedOut);
    EXPECT_FALSE(r.outcome.truncated);
    EXPECT_GT(r.outcome.elapsed.count(), 0);
}

TEST_F(ProcessTest, StderrComesAsErrEvents) {
    auto r = run("echo oops >&2; echo fine");
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(rec_.joined("err"), "oops\n");
    EXPECT_EQ(rec_.joined("out"), "fine\n");
}

struct ExitCase {
    const char* name;
    const char* cmd;
    int code;
};

class ExitCodes : public ProcessTest, public testing::WithParamInterface<ExitCase> {};

TEST_P(ExitCodes, MapsStatusAndSignals) {
    auto r = run(GetParam().cmd);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(r.outcome.exitCode, GetParam().code);
    EXPECT_TRUE(rec_.events().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, ExitCodes,
                         testing::Values(ExitCase{"zero", "true", 0},
                                         ExitCase{"three", "exit 3", 3},
                                         ExitCase{"max", "exit 255", 255},
                                         ExitCase{"sigkill_self", "kill -9 $$", -1},
                                         ExitCase{"sigterm_self", "kill -TERM $$", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessTest, WindowsShellsAreStartFailuresNot127) {
    for (const char* shell : {"powershell", "cmd"}) {
        auto r = runProcess(request("dir", 30, shell), tuning_);
        EXPECT_EQ(r.startFailure.rfind("启动失败: ", 0), 0u) << shell << ": " << r.startFailure;
        EXPECT_TRUE(rec_.events().empty());
    }
}

TEST_F(ProcessTest, AnyOtherShellNameRunsBinSh) {
    // $0 of "sh -c" is the program name: /bin/sh, whatever was asked for.
    auto r = runProcess(request("echo $0", 30, "bash"), tuning_);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(rec_.joined("out"), "/bin/sh\n");
}

TEST_F(ProcessTest, InheritsEnvironmentAndWorkingDirectoryStdinIsNull) {
    ::setenv("QR_SHELL_TEST_VAR", "v a l", 1);
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    // cat would wait for ever on a terminal or an inherited pipe.
    auto r = run("echo \"$QR_SHELL_TEST_VAR\"; pwd; cat; echo end");
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(rec_.joined("out"), std::string("v a l\n") + cwd + "\nend\n");
    ::unsetenv("QR_SHELL_TEST_VAR");
}

TEST_F(ProcessTest, ShellLeadsANewProcessGroup) {
    auto r = run("echo $$; cut -d' ' -f5 /proc/$$/stat");
    ASSERT_EQ(r.startFailure, "");
    std::istringstream in(rec_.joined("out"));
    pid_t pid = 0, pgid = 0;
    in >> pid >> pgid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pgid, pid);
    EXPECT_NE(pgid, ::getpgrp());
}

TEST_F(ProcessTest, ExactlyTheCapIsForwardedAndCountsAsTruncated) {
    auto r = run("head -c 16777216 /dev/zero | tr '\\0' a");
    ASSERT_EQ(r.startFailure, "");
    EXPECT_TRUE(r.outcome.truncated);
    EXPECT_FALSE(r.outcome.timedOut);
    EXPECT_EQ(rec_.bytes(), 16777216u);
    EXPECT_EQ(rec_.joined("out").find_first_not_of('a'), std::string::npos);
}

TEST_F(ProcessTest, TwentyMiBStopsAtTheCapWithTheCutCharacterLast) {
    // 7,000,000 × "€" (E2 82 AC): the cap falls after the first byte of a character.
    {
        std::ofstream f(dir_ / "euro");
        std::string block;
        for (int i = 0; i < 1000; ++i) block += "\xE2\x82\xAC";
        for (int i = 0; i < 7000; ++i) f << block;
    }
    auto r = run("cat " + path("euro"));
    ASSERT_EQ(r.startFailure, "");
    EXPECT_TRUE(r.outcome.truncated);
    EXPECT_EQ(r.outcome.exitCode, -1);  // the group was killed
    auto ev = rec_.events();
    size_t total = 0;
    for (const auto& e : ev) total += e.text.size();
    EXPECT_EQ(total, 16777216u);
    ASSERT_GE(ev.size(), 2u);
    EXPECT_EQ(ev.back().text, "\xE2");
    for (size_t i = 0; i + 1 < ev.size(); ++i)
        ASSERT_EQ(ev[i].text.size() % 3, 0u) << "event " << i << " splits a character";
}

TEST_F(ProcessTest, BothStreamsShareTheCap) {
    auto r =
        run("head -c 10485760 /dev/zero | tr '\\0' o & "
            "head -c 10485760 /dev/zero | tr '\\0' e >&2; wait");
    ASSERT_EQ(r.startFailure, "");
    EXPECT_TRUE(r.outcome.truncated);
    auto out = rec_.joined("out").size(), err = rec_.joined("err").size();
    EXPECT_EQ(out + err, 16777216u);
    EXPECT_GT(out, 0u);
    EXPECT_GT(err, 0u);
}

TEST_F(ProcessTest, IncompleteCharacterAtTheEndComesInAnEventOfItsOwn) {
    auto r = run("printf 'ab\\344\\270'");
    ASSERT_EQ(r.startFailure, "");
    auto ev = rec_.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].text, "ab");
    EXPECT_EQ(ev[1].text, "\xE4\xB8");
}

TEST_F(ProcessTest, DeadlineKillsTheGroupAndSaysTimedOut) {
    tuning_.signal = kills_.hook();
    auto r = run("sleep 300", 2);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_TRUE(r.outcome.timedOut);
    EXPECT_EQ(r.outcome.exitCode, -1);
    EXPECT_GE(r.outcome.elapsed, 2s);
    EXPECT_LT(r.outcome.elapsed, 10s);
    auto k = kills_.kills();
    ASSERT_EQ(k.size(), 1u);
    EXPECT_LT(k[0].target, 0);
    EXPECT_EQ(k[0].sig, SIGKILL);
}

TEST_F(ProcessTest, SecondKillGoesToTheShellAloneWhenTheGroupKillDidNotEndIt) {
    kills_.dropGroupKills = true;
    tuning_.signal = kills_.hook();
    tuning_.secondKillAfter = 1s;
    auto r = run("exec sleep 300", 1);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_TRUE(r.outcome.timedOut);
    EXPECT_EQ(r.outcome.exitCode, -1);
    auto k = kills_.kills();
    ASSERT_EQ(k.size(), 2u);
    EXPECT_LT(k[0].target, 0);
    EXPECT_EQ(k[1].target, -k[0].target);
    EXPECT_GE(k[1].at - k[0].at, 1s);
}

TEST_F(ProcessTest, ABackgroundChildSurvivesTheRunAndIsNeverSignalled) {
    tuning_.signal = kills_.hook();
    // Already closed: the watcher would kill at once if the run were still going.
    closed_->store(true);
    auto r = run("sleep 100 & echo $! > " + path("bg"), 300);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(r.outcome.exitCode, 0);
    EXPECT_FALSE(r.outcome.timedOut);
    EXPECT_LT(r.outcome.elapsed, 5s);  // the sleep holds both pipes open
    pid_t bg = readPid("bg");
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(alive(bg));
    EXPECT_TRUE(kills_.kills().empty());
}

TEST_F(ProcessTest, OutputWrittenAfterTheShellEndedIsNotForwarded) {
    auto r = run("echo before; (sleep 0.3; exec yes) & echo $! > " + path("yes"));
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(r.outcome.exitCode, 0);
    EXPECT_FALSE(r.outcome.truncated);
    EXPECT_EQ(rec_.joined("out"), "before\n");
    EXPECT_LT(r.outcome.elapsed, 5s);
    readPid("yes");
}

TEST_F(ProcessTest, ClosedChannelIsSeenByTheWatcher) {
    tuning_.signal = kills_.hook();
    closed_->store(true);  // no output ever comes, so only the watcher can notice
    auto r = run("sleep 300", 300);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(r.outcome.exitCode, -1);
    EXPECT_FALSE(r.outcome.timedOut);
    EXPECT_GE(r.outcome.elapsed, 900ms);
    EXPECT_LT(r.outcome.elapsed, 5s);
    auto k = kills_.kills();
    ASSERT_GE(k.size(), 1u);
    EXPECT_LT(k[0].target, 0);
}

TEST_F(ProcessTest, ClosedChannelIsSeenByAReaderAfterARead) {
    tuning_.signal = kills_.hook();
    rec_.hook = [this](const testing_support::Event&) {
        closed_->store(true);
        return Error();
    };
    auto r = run("echo ready; sleep 300", 300);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(r.outcome.exitCode, -1);
    EXPECT_EQ(rec_.joined("out"), "ready\n");
    EXPECT_FALSE(kills_.kills().empty());
}

TEST_F(ProcessTest, FailedSendOnAClosedChannelStopsAndKills) {
    open_ = false;
    rec_.hook = [](const testing_support::Event&) { return Error("not open"); };
    auto r = run("yes", 300);
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(r.outcome.exitCode, -1);
    EXPECT_TRUE(closed_->load());
    EXPECT_EQ(rec_.events().size(), 1u);  // the reader stopped at its first failed send
}

TEST_F(ProcessTest, FailedSendOnAnOpenChannelLosesOnlyThatChunk) {
    std::string flag = path("sent");
    rec_.hook = [flag](const testing_support::Event& e) {
        if (e.text == "a\n") {
            std::ofstream(flag) << "x";
            return Error("queue full");
        }
        return Error();
    };
    auto r = run("echo a; while [ ! -e " + flag + " ]; do sleep 0.01; done; echo b");
    ASSERT_EQ(r.startFailure, "");
    EXPECT_EQ(r.outcome.exitCode, 0);
    EXPECT_FALSE(closed_->load());
    auto ev = rec_.events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[1].text, "b\n");
}

// Pipe failures need a process whose descriptor limit is nearly used up.
std::string startFailureWithFreeDescriptors(int free) {
    return testsupport::withFreeDescriptors(free, [] {
        RunRequest req;
        req.shell = "sh";
        req.command = "true";
        req.timeoutSeconds = 5;
        return runProcess(req).startFailure;
    });
}

TEST(ProcessPipes, PipeFailuresAreStartFailuresWithTheirPrefix) {
    EXPECT_EQ(startFailureWithFreeDescriptors(1), "stdout pipe: Too many open files");
    EXPECT_EQ(startFailureWithFreeDescriptors(2), "stderr pipe: Too many open files");
}

}  // namespace
}  // namespace qr::shell
