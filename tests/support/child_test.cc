#include "support/child.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace qr::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Child sh(const std::string& script, Child::Options o = {}) {
    return Child({"/bin/sh", "-c", script}, o);
}

TEST(Child, ExitStatusesAndSignalsMapToOneNumber) {
    struct Case {
        const char* script;
        int status;
    } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -TERM $$", 128 + SIGTERM}};
    for (const auto& c : cases) {
        Child ch({"/bin/sh", "-c", c.script});
        ASSERT_TRUE(ch.started()) << ch.startError();
        EXPECT_EQ(ch.wait(), c.status) << c.script;
        EXPECT_TRUE(ch.reaped());
    }
    Child missing({"/nonexistent/program"});
    EXPECT_FALSE(missing.started());
    EXPECT_NE(missing.startError().find("/nonexistent/program"), std::string::npos);
}

TEST(Child, WaitsEndAtTheirDeadlineOrAtTheEndOfThePipe) {
    Child::Options o;
    o.in = Stream::Pipe;
    Child ch({"/bin/cat"}, o);
    ASSERT_TRUE(ch.started());
    auto t0 = Clock::now();
    EXPECT_FALSE(ch.readLine(Output::Out, 100ms));
    EXPECT_FALSE(ch.wait(100ms));
    EXPECT_GE(Clock::now() - t0, 200ms);

    ASSERT_TRUE(ch.write("one\ntwo\npartial"));
    EXPECT_EQ(ch.readLine(Output::Out), "one");
    EXPECT_EQ(ch.readLine(Output::Out), "two");
    ch.closeInput();
    // The pipe ends without a line feed: no line, and at once.
    t0 = Clock::now();
    EXPECT_FALSE(ch.readLine(Output::Out, 20s));
    EXPECT_LT(Clock::now() - t0, 10s);
    EXPECT_EQ(ch.text(Output::Out), "one\ntwo\npartial");
    EXPECT_EQ(ch.wait(), 0);
}

TEST(Child, ReadsEveryPipeWhileWaitingOnOne) {
    // 1 MiB on stderr before the line on stdout: a reader of stdout alone
    // would leave the child blocked on a full stderr pipe.
    Child::Options o;
    o.err = Stream::Pipe;
    o.extraFd = 3;
    Child ch = sh("head -c 1048576 /dev/zero >&2; echo extra >&3; echo done", o);
    ASSERT_TRUE(ch.waitForText(Output::Out, "done\n", 20s));
    EXPECT_EQ(ch.text(Output::Err).size(), 1048576u);
    EXPECT_EQ(ch.readLine(Output::Extra), "extra");
}

TEST(Child, EnvironmentChangesAddAndRemove) {
    ::setenv("QR_CHILD_TEST_KEPT", "kept", 1);
    ::setenv("QR_CHILD_TEST_GONE", "gone", 1);
    Child::Options o;
    o.env = {{"QR_CHILD_TEST_NEW", "new"}, {"QR_CHILD_TEST_GONE", std::nullopt}};
    Child ch = sh("echo \"$QR_CHILD_TEST_KEPT ${QR_CHILD_TEST_GONE-unset} $QR_CHILD_TEST_NEW\"", o);
    EXPECT_EQ(ch.readLine(Output::Out), "kept unset new");
    ::unsetenv("QR_CHILD_TEST_KEPT");
    ::unsetenv("QR_CHILD_TEST_GONE");
}

TEST(Child, AWriteToAChildThatClosedItsInputFailsWithoutSigpipe) {
    Child::Options o;
    o.in = Stream::Pipe;
    Child ch = sh("exec 0<&-; echo closed", o);
    ASSERT_EQ(ch.readLine(Output::Out), "closed");
    ASSERT_EQ(ch.wait(), 0);
    EXPECT_FALSE(ch.write("nobody reads this\n"));
    EXPECT_EQ(errno, EPIPE);
}

TEST(Child, AGroupIsKilledWholeWhenItsLeaderIsReaped) {
    // The background sleep holds the extra pipe open: the pipe ends when it
    // dies, not when the shell exits.
    Child::Options o;
    o.ownGroup = true;
    o.extraFd = 3;
    Child ch = sh("sleep 300 & echo started", o);
    ASSERT_EQ(ch.readLine(Output::Out), "started");
    ASSERT_EQ(ch.wait(), 0);
    auto t0 = Clock::now();
    EXPECT_FALSE(ch.readLine(Output::Extra, 60s));
    EXPECT_EQ(ch.fd(Output::Extra), -1);
    EXPECT_LT(Clock::now() - t0, 30s);
}

}  // namespace
}  // namespace qr::testsupport
