#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "statuswin/status_win.h"

namespace {

std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

TEST(StatusWin, LinesAreSortedJsonAndStopAfterDone) {
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    auto win = std::make_shared<qr::statuswin::StatusWin>(qr::UniqueFd(p[1]));
    qr::statuswin::State(win, "connected");
    qr::statuswin::Cmd(win, "line one\nline <two> & more");
    win->setDone();
    qr::statuswin::State(win, "waiting");
    win.reset();  // closes the write end
    std::string out = readAll(p[0]);
    ::close(p[0]);
    std::regex want(
        R"(\{"state":"connected","t":"state","time":"\d\d:\d\d:\d\d"\}\n)"
        R"(\{"t":"cmd","text":"line one\\nline \\u003ctwo\\u003e \\u0026 more","time":"\d\d:\d\d:\d\d"\}\n)");
    EXPECT_TRUE(std::regex_match(out, want)) << out;
}

}  // namespace
