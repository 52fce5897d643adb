// Closing leaks nothing: threads, file descriptors and memory stay flat over
// many create/close cycles, with and without a completed connection.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "loopback_pair.h"
#include "rtc/impl/sctp_transport.h"

namespace qr::rtc::testing {
namespace {

size_t countEntries(const char* dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

// Threads of the process but those of the libraries that start and end
// helpers of their own on their own time (GLib's main context and resolver
// pool, usrsctp's iterator): every thread of ours carries a name of ours.
size_t countOurThreads(std::string* names = nullptr) {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(f, name);
            if (name == "gmain" || name == "gdbus" || name == "SCTP iterator" ||
                name.starts_with("pool"))
                continue;
            ++n;
            if (names) *names += name + " ";
        }
        closedir(d);
    }
    return n;
}

size_t rssKiB() {
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE)) / 1024;
}

// AddressSanitizer keeps freed memory in quarantine (ThreadSanitizer adds
// shadow memory), so RSS says nothing
// there; its leak checker takes that part in that build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRssIsMeaningful = false;
#else
constexpr bool kRssIsMeaningful = true;
#endif

struct Usage {
    size_t fds, threads, rss;
    static Usage now() { return {countEntries("/proc/self/fd"), countOurThreads(), rssKiB()}; }
};

// One offer-side cycle: channels, offer, gathering, close (before, during
// or after gathering ends).
void offerCycle(int i) {
    auto pc = makeFactory()->create({});
    ASSERT_TRUE(pc.ok());
    Waiter w;
    bool gathered = false;
    (*pc)->onLocalCandidate([&](const std::optional<IceCandidate>& c) {
        if (!c) w.update([&] { gathered = true; });
    });
    auto ch = (*pc)->createDataChannel("input");
    ASSERT_TRUE(ch.ok());
    (*ch)->onClose([ch = *ch] { (void)ch; });  // a callback holding its own channel
    auto offer = (*pc)->createOffer();
    ASSERT_TRUE(offer.ok());
    ASSERT_FALSE((*pc)->setLocalDescription(*offer));
    if (i % 2 == 0) {
        ASSERT_TRUE(w.waitFor([&] { return gathered; }));
    }
    (*pc)->close();
}

TEST(Lifecycle, AThousandOfferCyclesKeepThreadsFdsAndMemoryFlat) {
    for (int i = 0; i < 50; ++i) offerCycle(i);  // warm-up: allocator pools, OpenSSL tables
    Usage before = Usage::now();
    for (int i = 0; i < 1000; ++i) {
        offerCycle(i);
        if (::testing::Test::HasFatalFailure()) return;
    }
    // The last connection's callback thread may still be on its way out
    // (it is joined once it ends): give it a moment.
    Usage after = Usage::now();
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         after.threads > before.threads && std::chrono::steady_clock::now() < deadline;
         after = Usage::now())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // None of ours may stay (the libraries' own helpers are not counted).
    EXPECT_LE(after.threads, before.threads) << [] {
        std::string names;
        countOurThreads(&names);
        return names;
    }();
    EXPECT_EQ(after.fds, before.fds);
    // A leak of even one small object per cycle shows over 1,000 cycles;
    // allocator noise stays well below this.
    if (kRssIsMeaningful) {
        EXPECT_LT(after.rss, before.rss + 4096) << before.rss << " KiB -> " << after.rss << " KiB";
    }
}

TEST(Lifecycle, ConnectedCyclesReleaseSctpDtlsAndIce) {
    auto cycle = [] {
        Pair p;
        p.create();
        auto ch = *p.offerer->createDataChannel("a");
        int opened = 0;
        ch->onOpen([&] { p.w.update([&] { opened++; }); });
        p.connect();
        ASSERT_TRUE(p.w.waitFor([&] { return opened == 1 && p.remoteChannels.size() == 1; }));
        ASSERT_FALSE(ch->sendBinary(std::string(100000, 'x')));
        p.closeAll();
    };
    for (int i = 0; i < 5; ++i) cycle();
    Usage before = Usage::now();
    for (int i = 0; i < 200; ++i) {
        cycle();
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(SctpTransport::liveCount(), 0u) << "an SCTP association outlived its connection";
    }
    Usage after = Usage::now();
    // None of ours may stay (the libraries' own helpers are not counted).
    EXPECT_LE(after.threads, before.threads) << [] {
        std::string names;
        countOurThreads(&names);
        return names;
    }();
    EXPECT_EQ(after.fds, before.fds);
    if (kRssIsMeaningful) {
        EXPECT_LT(after.rss, before.rss + 4096) << before.rss << " KiB -> " << after.rss << " KiB";
    }
}

}  // namespace
}  // namespace qr::rtc::testing
