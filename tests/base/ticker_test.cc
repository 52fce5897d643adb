#include "base/ticker.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Ticker, DueTimesStayOnTheGridAndMissedTicksAreDropped) {
    auto start = Clock::now();
    qr::Ticker t(100ms, start);
    EXPECT_EQ(t.due(), start + 100ms);
    // Taken late, at 2.5 periods: ticks 2 and 3 were missed, the next is at 3.
    t.taken(start + 250ms);
    EXPECT_EQ(t.due(), start + 300ms);
    // Taken exactly on a grid point: the next is one period later.
    t.taken(start + 300ms);
    EXPECT_EQ(t.due(), start + 400ms);
}

TEST(Ticker, PendingTickIsDeliveredAtOnceAfterASlowFrame) {
    auto stop = qr::StopSignal::make();
    qr::Ticker t(50ms);
    ASSERT_EQ(t.wait(*stop), qr::Ticker::Wake::Tick);
    const auto first = Clock::now();     // on a grid point g, or just after
    std::this_thread::sleep_for(120ms);  // a slow frame: g+50 and g+100 fall due
    auto t0 = Clock::now();
    ASSERT_EQ(t.wait(*stop), qr::Ticker::Wake::Tick);
    EXPECT_LT(Clock::now() - t0, 15ms);  // the kept tick comes at once
    ASSERT_EQ(t.wait(*stop), qr::Ticker::Wake::Tick);
    // The other was dropped: the next tick is g+150, not g+100 at once.
    // Measured from `first`, which may come late on a busy machine.
    EXPECT_GT(Clock::now() - first, 135ms);
}

TEST(Ticker, StopWinsOverADueTick) {
    auto stop = qr::StopSignal::make();
    qr::Ticker t(1ms);
    std::this_thread::sleep_for(5ms);
    stop->raise();
    EXPECT_EQ(t.wait(*stop), qr::Ticker::Wake::Stop);

    auto stop2 = qr::StopSignal::make();
    qr::Ticker slow(1h);
    std::jthread raiser([&] {
        std::this_thread::sleep_for(20ms);
        stop2->raise();
    });
    EXPECT_EQ(slow.wait(*stop2), qr::Ticker::Wake::Stop);
}
