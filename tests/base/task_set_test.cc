#include "base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Blocks until stop is requested; true when it was (false after a minute).
bool waitForStop(const std::stop_token& stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, 60s, [] { return false; });
    return stop.stop_requested();
}

TEST(TaskSet, WaitAllReturnsOnceEveryTaskHasEnded) {
    qr::TaskSet set;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    std::atomic<int> ended{0};
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(set.start([released, &ended](const std::stop_token&) {
            released.wait();
            ++ended;
        }));
    }
    std::thread release([&go] { go.set_value(); });
    set.waitAll();
    EXPECT_EQ(ended.load(), 8);
    release.join();
}

TEST(TaskSet, WaitAllDoesNotAskTasksToStop) {
    qr::TaskSet set;
    std::atomic<bool> stopSeen{true};
    ASSERT_TRUE(set.start([&](const std::stop_token& stop) { stopSeen = stop.stop_requested(); }));
    set.waitAll();
    EXPECT_FALSE(stopSeen.load());
}

TEST(TaskSet, StopAllAndTheDestructorStopAndJoinEveryTask) {
    std::atomic<int> stopped{0};
    {
        qr::TaskSet set;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(set.start([&stopped](const std::stop_token& stop) {
                if (waitForStop(stop)) ++stopped;
            }));
        }
        set.stopAll();
        EXPECT_EQ(stopped.load(), 4);
        ASSERT_TRUE(set.start([&stopped](const std::stop_token& stop) {
            if (waitForStop(stop)) ++stopped;
        }));
    }
    EXPECT_EQ(stopped.load(), 5);
}

TEST(TaskSet, AnExceptionLeavingATaskIsSwallowed) {
    qr::TaskSet set;
    ASSERT_TRUE(set.start([](const std::stop_token&) { throw std::runtime_error("lost"); }));
    set.waitAll();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(set.start([&ran](const std::stop_token&) { ran = true; }));
    set.waitAll();
    EXPECT_TRUE(ran.load());
}

}  // namespace
