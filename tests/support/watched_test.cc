#include "support/watched.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qr::testsupport {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Watched, AWaitEndsAtTheChangeThatMakesItTrue) {
    Watched<std::vector<int>> seen;
    std::jthread producer([&] {
        for (int i = 1; i <= 1000; ++i) seen.update([&](std::vector<int>& v) { v.push_back(i); });
    });
    EXPECT_TRUE(seen.waitFor([](const std::vector<int>& v) { return v.size() >= 500; }, 20s));
    producer.join();
    auto all = seen.get();
    ASSERT_EQ(all.size(), 1000u);
    EXPECT_EQ(all.front(), 1);
    EXPECT_EQ(all.back(), 1000);
}

TEST(Watched, NoUpdateLandsWhileAHoldLasts) {
    Watched<int> n(0);
    std::jthread producer([&] {
        for (int i = 1; i <= 100000; ++i) n.update([&](int& v) { v = i; });
    });
    ASSERT_TRUE(n.waitFor([](int v) { return v > 0; }, 20s));
    for (int round = 0; round < 100; ++round) {
        auto held = n.hold();
        const int first = *held;
        for (int k = 0; k < 100; ++k) std::this_thread::yield();
        EXPECT_EQ(*held, first) << "changed under the hold";
    }
    producer.join();
    EXPECT_EQ(*n.hold(), 100000);
}

TEST(Watched, AWaitThatNeverHoldsEndsAtItsDeadline) {
    Watched<int> n(7);
    EXPECT_TRUE(n.waitFor([](int v) { return v == 7; }, 0ms));
    auto t0 = Clock::now();
    std::jthread other([&] { n.update([](int& v) { v = 8; }); });
    EXPECT_FALSE(n.waitFor([](int v) { return v == 9; }, 150ms));
    EXPECT_GE(Clock::now() - t0, 150ms);
    EXPECT_EQ(n.get(), 8);
}

}  // namespace
}  // namespace qr::testsupport
