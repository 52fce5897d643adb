// The threads of the layer: each is named, each is joined by its owner, and
// an exception that ends a task on a loop thread is logged.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/thread_name.h"
#include "loopback_pair.h"
#include "rtc/impl/callback_queue.h"
#include "rtc/impl/deferred_call.h"
#include "rtc/impl/event_loop.h"
#include "rtc/impl/sctp_transport.h"
#include "rtc/testing/memory_link.h"
#include "support/log_lines.h"

namespace qr::rtc::testing {
namespace {

using Clock = std::chrono::steady_clock;

// How many threads of this process carry each name.
std::map<std::string, int> threadNames() {
    std::map<std::string, int> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name)) ++names[name];
    }
    return names;
}

std::string describe(const std::map<std::string, int>& names) {
    std::string out;
    for (const auto& [name, n] : names) out += name + " x" + std::to_string(n) + ", ";
    return out;
}

// The threads that libraries start and name themselves, not ours to name
// or join: usrsctp's iterator (it ends when usrsctp finishes) and GLib's
// workers (its resolver pool, when an ICE server has a host name).
bool libraryThread(const std::string& name) {
    return name == "SCTP iterator" || name == "gmain" || name == "gdbus" ||
           name.rfind("pool-", 0) == 0;
}

// Until pred holds for the thread names, or 10 s.
template <class P>
bool waitForNames(P pred) {
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!pred(threadNames())) {
        if (Clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(Threads, EveryThreadOfAConnectedPairIsNamedAndNoneOutlivesItsClose) {
    const std::string process = threadName();
    // A sanitizer starts its own helper thread with the first thread made.
    std::thread([] {}).join();
    const auto idle = threadNames();
    {
        Pair p;
        ASSERT_NO_FATAL_FAILURE(p.create());
        ASSERT_TRUE(p.offerer->createDataChannel("a").ok());
        ASSERT_NO_FATAL_FAILURE(p.connect());
        // Two connections: a control, an I/O and a callback thread each, and
        // the one SCTP timer they share. usrsctp's iterator starts with the
        // name of the thread that started usrsctp, until it names itself.
        auto expected = [](std::map<std::string, int> n) {
            return n["qr-rtc-ctl"] == 2 && n["qr-rtc-io"] == 2 && n["qr-rtc-cb"] == 2 &&
                   n["qr-sctp-timer"] == 1;
        };
        EXPECT_TRUE(waitForNames(expected)) << describe(threadNames());
        auto names = threadNames();
        for (const auto& [name, n] : names) {
            if (name == process) {
                EXPECT_LE(n, idle.at(process)) << "an unnamed thread: " << describe(names);
                continue;
            }
            EXPECT_TRUE(name.rfind("qr-", 0) == 0 || libraryThread(name) || idle.count(name))
                << name << " in " << describe(names);
        }
        p.closeAll();
        // Closing joins each connection's threads and, with the last
        // transport, the SCTP timer. A joined thread may stay listed in
        // /proc for a moment after the join returns (the kernel releases its
        // task just after waking the joiner).
        const auto gone = [](std::map<std::string, int> n) {
            for (const char* ours :
                 {"qr-rtc-ctl", "qr-rtc-io", "qr-rtc-cb", "qr-sctp-timer", "SCTP iterator"})
                if (n.count(ours) != 0) return false;
            return true;
        };
        (void)waitForNames(gone);
        auto after = threadNames();
        // usrsctp's own thread ends with usrsctp_finish().
        for (const char* ours :
             {"qr-rtc-ctl", "qr-rtc-io", "qr-rtc-cb", "qr-sctp-timer", "SCTP iterator"})
            EXPECT_EQ(after.count(ours), 0u) << ours << " in " << describe(after);
        EXPECT_EQ(SctpTransport::liveCount(), 0u);
    }
    // usrsctp was finished with the last transport: the next one starts it
    // again.
    Pair again;
    ASSERT_NO_FATAL_FAILURE(again.create());
    ASSERT_TRUE(again.offerer->createDataChannel("a").ok());
    ASSERT_NO_FATAL_FAILURE(again.connect());
    EXPECT_EQ(threadNames()["qr-sctp-timer"], 1);
}

TEST(Threads, TheMemoryLinkNamesItsThreadAndJoinsIt) {
    {
        MemoryLink link;
        EXPECT_TRUE(waitForNames([](auto n) { return n["qr-memlink"] == 1; }))
            << describe(threadNames());
    }
    // Joined; its task may stay listed in /proc for a moment after.
    EXPECT_TRUE(waitForNames([](std::map<std::string, int> n) {
        return n.count("qr-memlink") == 0;
    })) << describe(threadNames());
}

TEST(Threads, ACallbackQueueDestroyedFromItsOwnCallbackIsJoinedLater) {
    ASSERT_EQ(CallbackQueue::threadsAwaitingJoin(), 0u);
    auto* q = new CallbackQueue();
    Waiter w;
    bool posted = false, destroyed = false;
    q->post([&] {
        // Not before post() has returned: it still touches the queue.
        w.waitFor([&] { return posted; });
        delete q;  // the last owner lets go on the queue's own thread
        w.update([&] { destroyed = true; });
    });
    w.update([&] { posted = true; });
    ASSERT_TRUE(w.waitFor([&] { return destroyed; }));
    // Handed over, not detached: joined once it has ended, here by the next
    // queue made on this thread.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (CallbackQueue::threadsAwaitingJoin() != 0 && Clock::now() < deadline) CallbackQueue next;
    EXPECT_EQ(CallbackQueue::threadsAwaitingJoin(), 0u);
    EXPECT_TRUE(waitForNames([](const auto& n) { return n.count("qr-rtc-cb") == 0; }))
        << describe(threadNames());
}

TEST(Threads, AnExceptionThatEndsALoopTaskIsLoggedAndTheLoopGoesOn) {
    testsupport::LogLines log;
    EventLoop loop("qr-test-loop");
    Waiter w;
    bool ran = false;
    loop.post([] { throw std::runtime_error("broken"); });
    // Timers are set on the loop thread, as the layer sets them.
    loop.post([&] {
        loop.after(1, [] { throw 7; });
        loop.after(20, [&] { w.update([&] { ran = true; }); });
    });
    ASSERT_TRUE(w.waitFor([&] { return ran; }));
    EXPECT_TRUE(log.has("warning: rtc: qr-test-loop: a task ended with an exception: broken\n"));
    EXPECT_TRUE(log.has("warning: rtc: qr-test-loop: a task ended with an exception\n"));
    std::string name;
    loop.invoke([&] { name = threadName(); });
    EXPECT_EQ(name, "qr-test-loop");
}

// Requests made while the loop dispatches are served by one call, made
// before the loop's next dispatch; a later request gets a call of its own.
TEST(Threads, ADeferredCallServesABurstOfRequestsOnceBeforeTheNextDispatch) {
    EventLoop loop("qr-test-loop");
    Waiter w;
    int calls = 0;                    // the loop thread's
    std::vector<int> seenByNextTask;  // the loop thread's until done
    bool done = false;
    std::unique_ptr<DeferredCall> call;
    loop.invoke([&] { call = std::make_unique<DeferredCall>(loop, [&] { ++calls; }); });
    for (int round = 0; round < 3; ++round) {
        loop.post([&] {
            for (int i = 0; i < 5; ++i) call->schedule();
            EXPECT_EQ(calls, round) << "made while the requests were still coming";
            // Posted from the loop, it runs in a later dispatch.
            loop.post([&] { seenByNextTask.push_back(calls); });
        });
        loop.invoke([] {});
    }
    loop.post([&] { w.update([&] { done = true; }); });
    ASSERT_TRUE(w.waitFor([&] { return done; }));
    loop.invoke([&] {
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(seenByNextTask, (std::vector<int>{1, 2, 3}));
        call.reset();
    });
}

// A call asked for and destroyed before the loop got to it is never made.
TEST(Threads, ADeferredCallDestroyedBeforeItIsMadeNeverRuns) {
    EventLoop loop("qr-test-loop");
    std::atomic<int> calls{0};
    loop.invoke([&] {
        auto call = std::make_unique<DeferredCall>(loop, [&] { ++calls; });
        call->schedule();
        call.reset();
    });
    // Two more iterations, each preparing every source again.
    loop.invoke([] {});
    loop.invoke([] {});
    EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace qr::rtc::testing
