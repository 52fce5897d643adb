#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

TEST(Log, PrefixIsLocalDateAndTime) {
    std::string p = qr::log::prefix(std::time(nullptr));
    EXPECT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )"))) << p;
}

TEST(Log, LineFeedAddedOnlyWhenMissing) {
    std::vector<std::string> lines;
    qr::log::Capture cap([&](std::string_view l) { lines.emplace_back(l); });
    qr::log::line("one");
    qr::log::line("two\n");
    qr::log::printf("warning: {} {}", "x", 3);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "one\n");
    EXPECT_EQ(lines[1], "two\n");
    EXPECT_EQ(lines[2], "warning: x 3\n");
}
