// The consent prompt against a real zenity on a real Xvfb, answered with
// keys through xdotool, and against stand-in dialog programs that record
// their arguments, exit as told or ignore their time-out.
#include "consent/ask.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dialog.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qr::consent {
namespace {

using namespace std::chrono_literals;
using qr::testsupport::environmentWithoutDisplay;
using qr::testsupport::readFile;
using qr::testsupport::writeScript;
using Clock = std::chrono::steady_clock;
using qr::testsupport::TempDir;
using qr::testsupport::Xvfb;

// Gone: no such process, or a zombie nobody of ours will reap.
bool gone(const std::string& pid) {
    const std::string stat = readFile("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    const size_t close = stat.rfind(')');
    return close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0;
}

bool goneWithin(const std::string& pid, Clock::duration limit) {
    const Clock::time_point deadline = Clock::now() + limit;
    while (!gone(pid)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// The exact arguments the dialog program gets.
TEST(AskArgs, ReachTheProgramAsGiven) {
    struct Case {
        std::string title, message;
        std::chrono::milliseconds timeout;
        std::string timeoutArg;
    };
    const std::vector<Case> cases = {
        {"远程协助请求", "有运维人员请求远程协助本机。\n接受后对方可：查看屏幕。\n\n是否允许？",
         60s, "--timeout=60"},
        {"-t", "--text=x; rm -rf / $(id) `id` 'q' \"d\"", 1500ms, "--timeout=2"},
        {"<b>&amp;</b>", "", 1ms, "--timeout=1"},
        {"", "a\\nb", 1000ms, "--timeout=1"},
    };
    TempDir dir("qr-consent");
    const std::string out = dir.file("argv");
    const std::string fake =
        writeScript(dir, "fake", "for a; do printf '%s\\0' \"$a\"; done >'" + out + "'\nexit 1\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        std::remove(out.c_str());
        EXPECT_FALSE(Ask(c.title, c.message, c.timeout, {fake, std::nullopt}));
        std::string want;
        for (const std::string& arg :
             {std::string("--question"), "--title=" + c.title, "--text=" + c.message,
              std::string("--no-markup"), std::string("--ok-label=是"),
              std::string("--cancel-label=否"), std::string("--default-cancel"), c.timeoutArg}) {
            want += arg + '\0';
        }
        EXPECT_EQ(readFile(out), want);
    }
}

// Only an exit status of 0 is a yes.
TEST(Ask, OnlyExitZeroIsYes) {
    struct Case {
        const char* name;
        std::string body;  // of the stand-in; empty: a program that does not exist
        std::chrono::milliseconds timeout;
        bool yes;
    };
    const std::vector<Case> cases = {
        {"yes", "exit 0\n", 10s, true},
        {"no or Escape", "exit 1\n", 10s, false},
        {"time-out", "exit 5\n", 10s, false},
        {"other status", "exit 255\n", 10s, false},
        {"killed", "kill -9 $$\n", 10s, false},
        {"missing program", "", 10s, false},
        {"zero time-out", "exit 0\n", 0ms, false},
        {"negative time-out", "exit 0\n", -1s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir("qr-consent");
        const std::string ran = dir.file("ran");
        const std::string program = c.body.empty()
                                        ? dir.file("missing")
                                        : writeScript(dir, "fake", ": >'" + ran + "'\n" + c.body);
        const Clock::time_point start = Clock::now();
        EXPECT_EQ(Ask("t", "m", c.timeout, {program, std::nullopt}), c.yes);
        EXPECT_LT(Clock::now() - start, 5s);
        // A time-out that cannot be answered within shows nothing.
        struct stat st {};
        const bool started = stat(ran.c_str(), &st) == 0;
        EXPECT_EQ(started, !c.body.empty() && c.timeout > 0ms);
    }
}

// A dialog that ignores its time-out and SIGTERM is killed, with what it
// started, once the time-out and the grace period have passed.
TEST(Ask, KillsADialogThatOutlivesTheBound) {
    TempDir dir("qr-consent");
    const std::string pids = dir.file("pids");
    const std::string fake = writeScript(dir, "fake",
                                         "trap '' TERM\n"
                                         "sleep 60 &\n"
                                         "echo $$ $! >'" +
                                             pids +
                                             ".tmp'\n"
                                             "mv '" +
                                             pids + ".tmp' '" + pids +
                                             "'\n"
                                             "while :; do wait; done\n");
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Ask("t", "m", 1s, {fake, std::nullopt}));
    const Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, 1s + kAskGrace);
    EXPECT_LT(took, 1s + kAskGrace + 2s);

    std::istringstream written(readFile(pids));
    std::string shell, sleeper;
    written >> shell >> sleeper;
    ASSERT_FALSE(sleeper.empty());
    EXPECT_TRUE(goneWithin(shell, 2s)) << shell;
    EXPECT_TRUE(goneWithin(sleeper, 2s)) << sleeper;
}

// The real dialog on a real X server.
class AskZenityTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(server_.start({"1024x768x24", {}, false}));
        options_.env = environmentWithoutDisplay({"DISPLAY=" + server_.name(), "NO_AT_BRIDGE=1"});
    }

    // Types `keys` into the dialog titled `title` once it shows.
    bool answer(const std::string& title, const std::vector<std::string>& keys) {
        return testsupport::answerDialog(server_.name(), title, keys);
    }

    Xvfb server_;
    AskOptions options_;
};

TEST_F(AskZenityTest, KeysAnswerIt) {
    struct Case {
        const char* title;
        std::vector<std::string> keys;
        bool yes;
    };
    // The dialog opens with "no" focused: Return alone must refuse.
    const std::vector<Case> cases = {
        {"qr-return", {"Return"}, false},
        {"qr-escape", {"Escape"}, false},
        {"qr-tab-space", {"Tab", "space"}, true},
        {"qr-tab-return", {"Tab", "Return"}, true},
        {"qr-tab-back-return", {"Tab", "shift+Tab", "Return"}, false},
    };
    constexpr auto kTimeout = 30s;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const Clock::time_point start = Clock::now();
        std::future<bool> asked = std::async(std::launch::async, [&] {
            return Ask(c.title, "有运维人员请求远程协助本机。\n是否允许？", kTimeout, options_);
        });
        EXPECT_TRUE(answer(c.title, c.keys));
        EXPECT_EQ(asked.get(), c.yes);
        // Answered, not timed out.
        EXPECT_LT(Clock::now() - start, kTimeout - 10s);
    }
}

TEST_F(AskZenityTest, TimeOutRefuses) {
    const Clock::time_point start = Clock::now();
    std::future<bool> asked =
        std::async(std::launch::async, [&] { return Ask("qr-timeout", "m", 1s, options_); });
    // It really showed.
    EXPECT_TRUE(answer("qr-timeout", {}));
    EXPECT_FALSE(asked.get());
    // GLib may fire a whole-second timer up to a quarter second early; the
    // dialog ended by itself, before any kill.
    const Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 1s + kAskGrace);
}

TEST_F(AskZenityTest, NoDisplayRefusesAtOnce) {
    AskOptions noDisplay;
    noDisplay.env = environmentWithoutDisplay({"NO_AT_BRIDGE=1"});
    const Clock::time_point start = Clock::now();
    EXPECT_FALSE(Ask("qr-nodisplay", "m", 30s, noDisplay));
    EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace
}  // namespace qr::consent
