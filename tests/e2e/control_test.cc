// Remote control through the console, seen on the agent's desktop: keys and
// text typed into a real xterm (running `cat` into a file), clicks and the
// wheel taken by a window over display 2, the keys held read back from the
// server; and with control not granted, none of it reaching X.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "console_fixture.h"
#include "x_probe.h"

namespace qr::e2e {
namespace {

// ShiftLeft's key code under the X server's (evdev) key codes.
constexpr int kShiftLeft = 50;

// The terminal's window starts at +200+150 on display 1 (root +0+0); this
// point is inside it whatever its font.
constexpr int kTermX = 300, kTermY = 230;
// Display 2: 1280x1024 at +1920+0.
constexpr int kDisplay2X = 1920;

class RemoteControl : public Console {
  protected:
    void SetUp() override {
        Console::SetUp();
        if (HasFatalFailure()) return;
        probe_ = std::make_unique<XProbe>(desk_.server.name());
        ASSERT_TRUE(probe_->ok());
        probe_->keyRepeatOff();
        recorder_ =
            std::make_unique<ButtonRecorder>(desk_.server.name(), kDisplay2X, 0, 1280, 1024);
        ASSERT_TRUE(recorder_->ready());
        startTerminal();
    }

    // An xterm whose `cat` writes what is typed into it to typed_, line by
    // line.
    void startTerminal() {
        typed_ = fs::path(home_.path()) / "typed.txt";
        std::ofstream{typed_};
        Child::Options o;
        o.searchPath = true;
        o.out = testsupport::Stream::Null;
        o.err = testsupport::Stream::Null;
        o.env = {{"DISPLAY", desk_.server.name()}, {"LC_ALL", "C.UTF-8"}};
        terminal_ = std::make_unique<Child>(
            std::vector<std::string>{"xterm", "-u8", "-T", "qr-e2e-terminal", "-geometry",
                                     "80x24+200+150", "-e", "sh", "-c", "exec cat > \"$1\"", "sh",
                                     typed_.string()},
            o);
        ASSERT_TRUE(terminal_->started()) << terminal_->startError();
        ASSERT_TRUE(runTool(
            {"xdotool", "search", "--sync", "--onlyvisible", "--name", "^qr-e2e-terminal$"}));
    }

    // What the terminal's `cat` wrote, once it is `want` or after the
    // time-out (nothing tells when a line has been written).
    std::string waitTyped(const std::string& want, std::chrono::seconds timeout = 60s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string got = slurp(typed_);
        while (got != want && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            got = slurp(typed_);
        }
        return got;
    }

    // Waits for the keys held to be (or not to be) exactly `want`.
    bool waitKeys(const std::set<int>& want, std::chrono::seconds timeout = 30s) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (probe_->keysDown() != want) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    void startControlBrowser(const std::string& scenario, const std::string& code) {
        startBrowser({scenario, code, std::to_string((kTermX + 0.5) / 1920),
                      std::to_string((kTermY + 0.5) / 1080)});
    }

    static std::string capsOf(const Json& joined) { return joined.value("caps", Json()).dump(); }

    std::unique_ptr<XProbe> probe_;
    std::unique_ptr<ButtonRecorder> recorder_;
    std::unique_ptr<Child> terminal_;
    fs::path typed_;
};

TEST_F(RemoteControl, ClicksWheelKeysAndTextReachTheDesktop) {
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow"});
    ASSERT_FALSE(code.empty());
    startControlBrowser("control", code);
    SKIP_WITHOUT_PEER_SESSION();
    Json joined = waitStep("joined");
    ASSERT_FALSE(joined.is_null()) << detail();
    EXPECT_EQ(capsOf(joined), R"([["control","on"],["clipboard","on"],["files","on"],)"
                              R"(["shell","on"]])")
        << detail();

    // The click on the terminal's picture put the pointer over it (and so
    // gave it the keyboard); keys and the "text" event typed into it.
    ASSERT_FALSE(waitStep("text").is_null()) << detail();
    EXPECT_EQ(waitTyped("typed by keys\nhéllo→ by text\n"), "typed by keys\nhéllo→ by text\n")
        << detail();

    // On display 2: the left click at (320, 768) of its 1280x1024, the right
    // click at (640, 512), then the wheel there: 300 px down is three
    // clicks of button 5, 100 px up one of button 4.
    ASSERT_FALSE(waitStep("clicked").is_null()) << detail();
    struct Want {
        bool press;
        int button, x, y;
    };
    std::vector<Want> want = {
        {true, 1, 320, 768}, {false, 1, 320, 768}, {true, 3, 640, 512}, {false, 3, 640, 512}};
    for (int i = 0; i < 3; ++i) {
        want.push_back({true, 5, 640, 512});
        want.push_back({false, 5, 640, 512});
    }
    want.push_back({true, 4, 640, 512});
    want.push_back({false, 4, 640, 512});
    for (size_t i = 0; i < want.size(); ++i) {
        auto seen = recorder_->next(60s);
        ASSERT_TRUE(seen) << "event " << i << " did not come\n" << detail();
        EXPECT_EQ(seen->press, want[i].press) << "event " << i;
        EXPECT_EQ(seen->button, want[i].button) << "event " << i;
        // The picture is shown at its own size: a click lands within a
        // pixel of its place.
        EXPECT_NEAR(seen->x, kDisplay2X + want[i].x, 1) << "event " << i;
        EXPECT_NEAR(seen->y, want[i].y, 1) << "event " << i;
    }

    // The viewer vanishes while it holds Shift (its connection cut first,
    // so that the page cannot let go of it itself): the agent lets go of it.
    ASSERT_FALSE(waitStep("holding").is_null()) << detail();
    ASSERT_TRUE(waitKeys({kShiftLeft})) << detail();
    ASSERT_TRUE(browser_->write("cut\n"));
    ASSERT_FALSE(waitStep("cut").is_null()) << detail();
    browser_->kill();
    ASSERT_TRUE(agent_->waitForText(Output::Err, "viewer left — tearing down", 60s)) << detail();
    EXPECT_TRUE(waitKeys({})) << "keys still held after the viewer left\n" << detail();
    EXPECT_FALSE(recorder_->next(1ms)) << "more button events than sent";
}

TEST_F(RemoteControl, NothingReachesTheDesktopWithoutControl) {
    auto before = probe_->pointer();
    ASSERT_TRUE(before);
    std::string code = startAgent({"-codec", "jpeg", "-consent", "allow", "-allow", "view"});
    ASSERT_FALSE(code.empty());
    startControlBrowser("no-control", code);
    SKIP_WITHOUT_PEER_SESSION();
    Json joined = waitStep("joined");
    ASSERT_FALSE(joined.is_null()) << detail();
    EXPECT_EQ(capsOf(joined), R"([["control","off"],["clipboard","off"],["files","off"],)"
                              R"(["shell","off"]])")
        << detail();

    // The page's clicks, keys and wheel, then the raw events, then the
    // switch back to the first display, all in order on one channel: once the agent has
    // switched, it has dealt with everything before.
    ASSERT_FALSE(waitStep("sent").is_null()) << detail();
    ASSERT_TRUE(agent_->waitForText(Output::Err, "switched to display 0", 60s)) << detail();
    EXPECT_EQ(probe_->pointer(), before) << "the pointer moved";
    EXPECT_TRUE(probe_->keysDown().empty()) << "a key is held";

    // Marks made on the desktop itself are the first things the window and
    // the terminal get.
    ASSERT_TRUE(
        runTool({"xdotool", "mousemove", std::to_string(kDisplay2X + 80), "100", "click", "2"}));
    auto seen = recorder_->next(30s);
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->press);
    EXPECT_EQ(seen->button, 2);
    EXPECT_EQ(seen->x, kDisplay2X + 80);
    EXPECT_EQ(seen->y, 100);
    ASSERT_TRUE(runTool({"xdotool", "mousemove", std::to_string(kTermX), std::to_string(kTermY),
                         "type", "marker"}));
    ASSERT_TRUE(runTool({"xdotool", "key", "Return"}));
    EXPECT_EQ(waitTyped("marker\n"), "marker\n") << detail();

    ASSERT_TRUE(browser_->write("leave\n"));
    auto steps = finish();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.back().value("step", ""), "left") << detail();
    EXPECT_TRUE(agent_->waitForText(Output::Err, "viewer left — tearing down", 20s)) << detail();
}

}  // namespace
}  // namespace qr::e2e
