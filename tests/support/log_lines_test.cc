#include "support/log_lines.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace qr::testsupport {
namespace {

TEST(LogLines, KeepsEveryLineFromEveryThreadWhileItLives) {
    log::line("before");
    LogLines log;
    std::jthread a([] {
        for (int i = 0; i < 100; ++i) log::line("a");
    });
    std::jthread b([] {
        for (int i = 0; i < 100; ++i) log::printf("b {}", 1);
    });
    a.join();
    b.join();
    EXPECT_EQ(log.count("a\n"), 100);
    EXPECT_EQ(log.count("b 1\n"), 100);
    EXPECT_FALSE(log.has("before\n"));
    EXPECT_FALSE(log.has("a"));  // lines keep their line feed
    EXPECT_EQ(log.lines().size(), 200u);
    EXPECT_EQ(log.take().size(), 200u);
    EXPECT_TRUE(log.lines().empty());
    log::line("after");
    EXPECT_EQ(log.lines(), std::vector<std::string>{"after\n"});
}

TEST(LogLines, AWaitEndsWhenTheLinesItWantsAreThere) {
    LogLines log;
    std::jthread writer([] {
        for (int i = 0; i < 50; ++i) log::printf("line {}", i);
    });
    EXPECT_TRUE(log.waitFor([](const LogLines::Lines& l) {
        return std::find(l.begin(), l.end(), "line 49\n") != l.end();
    }));
    EXPECT_EQ(log.lines().size(), 50u);
    EXPECT_FALSE(log.waitFor([](const LogLines::Lines& l) { return l.size() > 50; },
                             std::chrono::milliseconds(50)));
}

}  // namespace
}  // namespace qr::testsupport
