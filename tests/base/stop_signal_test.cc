#include "base/stop_signal.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

using namespace std::chrono_literals;

TEST(StopSignal, RaiseWakesWaitersAndThePollFd) {
    auto stop = qr::StopSignal::make();
    EXPECT_FALSE(stop->raised());
    EXPECT_FALSE(stop->waitFor(10ms));
    pollfd p{stop->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), 0);

    std::jthread raiser([&] {
        std::this_thread::sleep_for(20ms);
        stop->raise();
        stop->raise();  // a second raise is harmless
    });
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(stop->waitFor(10s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(stop->raised());
    EXPECT_EQ(::poll(&p, 1, 0), 1);
}
