#include "base/task_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_name.h"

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
        ASSERT_TRUE(set.start("qr-test", [released, &ended](const std::stop_token&) {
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
    ASSERT_TRUE(set.start("qr-test",
                          [&](const std::stop_token& stop) { stopSeen = stop.stop_requested(); }));
    set.waitAll();
    EXPECT_FALSE(stopSeen.load());
}

TEST(TaskSet, StopAllAndTheDestructorStopAndJoinEveryTask) {
    std::atomic<int> stopped{0};
    {
        qr::TaskSet set;
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(set.start("qr-test", [&stopped](const std::stop_token& stop) {
                if (waitForStop(stop)) ++stopped;
            }));
        }
        set.stopAll();
        EXPECT_EQ(stopped.load(), 4);
        ASSERT_TRUE(set.start("qr-test", [&stopped](const std::stop_token& stop) {
            if (waitForStop(stop)) ++stopped;
        }));
    }
    EXPECT_EQ(stopped.load(), 5);
}

TEST(TaskSet, AnExceptionLeavingATaskIsSwallowed) {
    qr::TaskSet set;
    ASSERT_TRUE(
        set.start("qr-test", [](const std::stop_token&) { throw std::runtime_error("lost"); }));
    set.waitAll();
    std::atomic<bool> ran{false};
    ASSERT_TRUE(set.start("qr-test", [&ran](const std::stop_token&) { ran = true; }));
    set.waitAll();
    EXPECT_TRUE(ran.load());
}

TEST(TaskSet, EachTaskRunsUnderItsNameAndAnExceptionEndingItIsLoggedWithIt) {
    std::mutex linesMutex;
    std::vector<std::string> lines;
    qr::log::Capture cap([&](std::string_view l) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(l);
    });
    struct C {
        const char* name;
        std::function<void()> body;
        const char* logged;  // nullptr: nothing
    };
    const C cases[] = {
        {"qr-fine", [] {}, nullptr},
        {"qr-throws", [] { throw std::runtime_error("lost\nline"); },
         "task qr-throws ended by an exception: lost\\nline\n"},
        {"qr-throws-int", [] { throw 7; },
         "task qr-throws-int ended by an exception of unknown type\n"},
    };
    for (const C& c : cases) {
        {
            std::lock_guard lock(linesMutex);
            lines.clear();
        }
        qr::TaskSet set;
        std::string seen;
        ASSERT_TRUE(set.start(c.name, [&] {
            seen = qr::threadName();
            c.body();
        }));
        set.waitAll();
        EXPECT_EQ(seen, c.name);
        std::lock_guard lock(linesMutex);
        if (c.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{c.logged}) << c.name;
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }
}

}  // namespace
