// The bound on received data waiting for the handlers: when reading stops,
// when it resumes, and that a resume is neither lost nor doubled when the
// handlers release from their own thread.
#include "rtc/impl/receive_backlog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qr::rtc {
namespace {

constexpr uint64_t kHigh = ReceiveBacklog::kHigh;
constexpr uint64_t kLow = ReceiveBacklog::kLow;

TEST(ReceiveBacklog, StopsAtTheHighMarkAndResumesOnceAtTheLowMark) {
    int resumes = 0;
    ReceiveBacklog b([&] { resumes++; });
    b.add(kHigh - 1);
    EXPECT_TRUE(b.accepting()) << "below the high mark";
    b.add(1);
    EXPECT_FALSE(b.accepting()) << "at the high mark";
    b.release(kHigh - kLow - 1);
    EXPECT_EQ(resumes, 0) << "still above the low mark";
    EXPECT_FALSE(b.accepting());
    b.release(1);
    EXPECT_EQ(resumes, 1) << "down to the low mark";
    EXPECT_TRUE(b.accepting());
    b.release(kLow);
    EXPECT_EQ(resumes, 1) << "once per stop";
    EXPECT_EQ(b.bytes(), 0u);
}

TEST(ReceiveBacklog, ReleasesWithoutAStopResumeNothing) {
    int resumes = 0;
    ReceiveBacklog b([&] { resumes++; });
    b.add(kHigh + kLow);
    b.release(kHigh + kLow);
    EXPECT_EQ(resumes, 0) << "the reader never stopped";
    EXPECT_TRUE(b.accepting());
}

TEST(ReceiveBacklog, AStopAfterTheHandlersCaughtUpGoesOnAtOnce) {
    int resumes = 0;
    ReceiveBacklog b([&] { resumes++; });
    b.add(kHigh);
    b.release(kHigh);  // before the reader looks again
    EXPECT_TRUE(b.accepting());
    EXPECT_EQ(resumes, 0);
}

TEST(ReceiveBacklog, NoResumeAfterDetach) {
    int resumes = 0;
    ReceiveBacklog b([&] { resumes++; });
    b.add(kHigh);
    EXPECT_FALSE(b.accepting());
    b.detach();
    b.release(kHigh);
    EXPECT_EQ(resumes, 0);
}

// A reader and a handler thread as in a connection: the reader reads while
// accepted and otherwise waits for its resume; the handler releases what the
// reader added. A lost resume leaves the reader waiting for good.
TEST(ReceiveBacklog, AReaderAndAHandlerOnTwoThreadsNeverLoseAResume) {
    constexpr uint64_t kChunk = 64 * 1024;
    constexpr int kChunks = 20000;
    std::atomic<int> resumes{0};
    std::atomic<int> added{0}, released{0};
    ReceiveBacklog b([&] { resumes++; });
    std::thread handler([&] {
        while (released < kChunks) {
            if (released < added) {
                b.release(kChunk);
                released++;
            } else {
                std::this_thread::yield();
            }
        }
    });
    int stops = 0, waited = 0;
    while (added < kChunks) {
        if (b.accepting()) {
            b.add(kChunk);
            added++;
            continue;
        }
        // Stopped: only a resume lets the reader go on.
        stops++;
        int seen = resumes;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (resumes == waited && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ASSERT_GT(resumes, waited) << "resume lost after stop " << stops << " (" << seen << ")";
        waited = resumes;
    }
    handler.join();
    EXPECT_EQ(resumes, stops);
    EXPECT_EQ(b.bytes(), 0u);
}

}  // namespace
}  // namespace qr::rtc
