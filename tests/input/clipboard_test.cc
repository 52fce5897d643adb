// The clipboard facility against a real Xvfb read back with xclip -o, and
// against stand-in tools that fail, hang, or leave a child behind.
#include "input/clipboard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace qr::input {
namespace {

using namespace std::chrono_literals;
using qr::testsupport::environmentWithoutDisplay;
using qr::testsupport::readFile;
using qr::testsupport::writeScript;
using Clock = std::chrono::steady_clock;
using qr::testsupport::TempDir;

bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(ClipboardTools, WaylandAddsWlCopy) {
    struct Case {
        std::vector<std::string> env;
        std::vector<std::string> programs;
    };
    const std::vector<Case> cases = {
        {{"DISPLAY=:5"}, {"xclip", "xsel"}},
        {{"WAYLAND_DISPLAY=wayland-0"}, {"xclip", "xsel", "wl-copy"}},
        {{"WAYLAND_DISPLAY="}, {"xclip", "xsel"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        for (const ClipboardTool& t : clipboardTools(c.env)) got.push_back(t.program);
        EXPECT_EQ(got, c.programs) << c.env[0];
    }
    const auto tools = clipboardTools(std::vector<std::string>{});
    ASSERT_FALSE(tools.empty());
    EXPECT_EQ(tools[0].args, (std::vector<std::string>{"-selection", "clipboard", "-i"}));
    EXPECT_EQ(tools[1].args, (std::vector<std::string>{"--clipboard", "--input"}));
}

class ClipboardX11Test : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(server_.start({"640x480x24", {}, false})); }

    // What another program reads from the clipboard now.
    std::string readBack() {
        testsupport::Child::Options o;
        o.searchPath = true;
        o.env["DISPLAY"] = server_.name();
        o.err = testsupport::Stream::Null;
        testsupport::Child xclip({"xclip", "-selection", "clipboard", "-o"}, o);
        if (!xclip.started()) return "<xclip did not start>";
        xclip.drain(10s);
        xclip.wait(10s);
        return xclip.text(testsupport::Output::Out);
    }

    testsupport::Xvfb server_;
};

TEST_F(ClipboardX11Test, SetsTheClipboardAndReturnsWhileTheOwnerLives) {
    ClipboardOptions o;
    o.env = environmentWithoutDisplay({"DISPLAY=" + server_.name()});
    ClipboardPtr clip = makeSystemClipboard(o);
    const std::vector<std::string> texts = {"héllo <&> \"q\"\n第二行", std::string(100000, 'z'),
                                            "-o"};
    for (const std::string& text : texts) {
        const Clock::time_point start = Clock::now();
        EXPECT_FALSE(clip->setText(text)) << text.substr(0, 20);
        // xclip's own process ends at once; the one that owns the clipboard
        // stays and is not waited for.
        EXPECT_LT(Clock::now() - start, 4s);
        EXPECT_EQ(readBack(), text);
    }
}

TEST_F(ClipboardX11Test, AMissingOrFailingToolHandsOverToTheNext) {
    TempDir dir("qr-clip");
    const std::string failing = writeScript(dir, "failing", "cat >/dev/null\nexit 3\n");
    ClipboardOptions o;
    o.env = environmentWithoutDisplay({"DISPLAY=" + server_.name()});
    o.tools = {
        {dir.file("missing"), {}}, {failing, {}}, {"xclip", {"-selection", "clipboard", "-i"}}};
    EXPECT_FALSE(makeSystemClipboard(o)->setText("third"));
    EXPECT_EQ(readBack(), "third");
}

// Like xclip: the tool exits first and its child takes the clipboard a
// moment later. setText() returns once the tool's reader prints the text,
// and fails when the clipboard never shows it.
TEST(Clipboard, WaitsUntilTheClipboardHoldsTheText) {
    TempDir dir("qr-clip");
    const std::string held = dir.file("held");
    const std::string tool = writeScript(dir, "late-owner",
                                         "if [ \"$1\" = read ]; then exec cat '" + held +
                                             "'; fi\n"
                                             "cat >'" +
                                             dir.file("pending") +
                                             "'\n"
                                             "( sleep 0.3; mv '" +
                                             dir.file("pending") + "' '" + held +
                                             "' ) </dev/null >/dev/null 2>&1 &\n"
                                             "exit 0\n");
    ClipboardOptions o;
    o.env = environmentWithoutDisplay({});
    o.tools = {{tool, {}, {"read"}}};
    EXPECT_FALSE(makeSystemClipboard(o)->setText("late"));
    EXPECT_EQ(readFile(held), "late");

    const std::string other = writeScript(dir, "other-owner",
                                          "if [ \"$1\" = read ]; then echo something else; fi\n"
                                          "cat >/dev/null\n");
    o.tools = {{other, {}, {"read"}}};
    o.wait = 300ms;
    const Clock::time_point start = Clock::now();
    Error err = makeSystemClipboard(o)->setText("never");
    EXPECT_TRUE(err);
    EXPECT_NE(err.text().find("did not take the clipboard"), std::string::npos) << err.text();
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST(Clipboard, NoDisplayFails) {
    ClipboardOptions o;
    o.env = environmentWithoutDisplay({});
    const Clock::time_point start = Clock::now();
    EXPECT_TRUE(makeSystemClipboard(o)->setText("x"));
    EXPECT_LT(Clock::now() - start, 4s);
    ClipboardOptions none;
    none.tools = {{"/nonexistent/qr-clip-tool", {}}};
    EXPECT_EQ(makeSystemClipboard(none)->setText("x").text(), "clipboard: no clipboard tool found");
}

// Only the tool's own process is waited for and killed: a child it leaves
// behind (holding the tool's descriptors, as xclip's does) lives on.
TEST(Clipboard, OnlyTheToolItselfIsWaitedForAndKilled) {
    TempDir dir("qr-clip");
    const std::string got = dir.file("got");
    const std::string pids = dir.file("pids");
    const std::string forking = writeScript(dir, "forking",
                                            "cat >'" + got +
                                                "'\n"
                                                "sleep 60 &\n"
                                                "echo $! >'" +
                                                pids + "'\nexit 0\n");
    ClipboardOptions o;
    o.tools = {{forking, {}}};
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(makeSystemClipboard(o)->setText("kept"));
    EXPECT_LT(Clock::now() - start, 4s);
    EXPECT_EQ(readFile(got), "kept");
    const pid_t left = std::stoi(readFile(pids));
    EXPECT_TRUE(alive(left));
    ::kill(left, SIGKILL);

    // A tool that never ends is killed after the wait, and the next one is
    // not tried (the wait is not spent twice).
    const std::string hanging = writeScript(dir, "hanging",
                                            "echo $$ >'" + pids +
                                                "'\n"
                                                "exec sleep 60\n");
    const std::string ran = dir.file("ran");
    const std::string next = writeScript(dir, "next", ": >'" + ran + "'\n");
    ClipboardOptions h;
    h.tools = {{hanging, {}}, {next, {}}};
    h.wait = 500ms;
    start = Clock::now();
    EXPECT_TRUE(makeSystemClipboard(h)->setText("never read"));
    const Clock::duration took = Clock::now() - start;
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 4s);
    const pid_t hung = std::stoi(readFile(pids));
    for (int i = 0; i < 200 && alive(hung); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(alive(hung));
    struct stat st {};
    EXPECT_NE(stat(ran.c_str(), &st), 0);
}

}  // namespace
}  // namespace qr::input
