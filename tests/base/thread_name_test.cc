#include "base/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace qr {
namespace {

TEST(ThreadName, SetOnTheCallingThreadOnlyAndCutAtFifteenBytes) {
    std::string before = threadName();
    std::string inside;
    std::string longName;
    std::thread t([&] {
        setThreadName("qr-test");
        inside = threadName();
        setThreadName("qr-a-name-much-longer-than-fifteen");
        longName = threadName();
    });
    t.join();
    EXPECT_EQ(inside, "qr-test");
    EXPECT_EQ(longName, "qr-a-name-much-");
    EXPECT_EQ(threadName(), before);
}

}  // namespace
}  // namespace qr
