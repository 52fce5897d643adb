// Data channels over an in-memory datagram link with faults: loss,
// reordering and duplication under DTLS and SCTP, and a failure injected at
// every datagram in turn (n = 0, 1, 2, ... until a run ends without one).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "loopback_pair.h"
#include "rtc/testing/memory_link.h"

namespace qr::rtc::testing {
namespace {

void createOverLink(Pair& p, MemoryLink& link) {
    Options o, a;
    o.link = link.end(0);
    a.link = link.end(1);
    p.create(o, {}, a);
}

// The answerer echoes every message on every channel it is given.
void echoEverything(Pair& p) {
    p.answerer->onDataChannel([&p](DataChannelPtr ch) {
        DataChannel* raw = ch.get();
        ch->onMessage([raw](const Message& m) {
            if (m.binary)
                raw->sendBinary(m.data);
            else
                raw->sendText(m.data);
        });
        p.w.update([&] { p.remoteChannels.push_back(ch); });
    });
}

std::string pattern(size_t size, size_t seed) {
    std::string s(size, '\0');
    for (size_t k = 0; k < size; ++k) s[k] = static_cast<char>(k * 31 + seed * 7 + (k >> 8));
    return s;
}

// What one end of a MemoryLink received.
struct Inbox {
    Waiter w;
    std::vector<int> got;  // the numbers of the datagrams, in arrival order
    int downs = 0;
    void attach(DatagramLink& end) {
        end.setReceiver({[this](const uint8_t* d, size_t n) {
                             int v = 0;
                             if (n == sizeof v) std::memcpy(&v, d, n);
                             w.update([&] { got.push_back(v); });
                         },
                         [this] { w.update([&] { downs++; }); }});
    }
};

bool sendNumber(DatagramLink& end, int v) {
    return end.send(reinterpret_cast<const uint8_t*>(&v), sizeof v);
}

TEST(MemoryLink, EachFaultDoesWhatItSays) {
    struct Case {
        const char* name;
        LinkFaults faults;
        size_t arrivals;  // of 100
        bool inOrder;
    };
    LinkFaults clean, lossy, doubled, shuffled;
    lossy.loss = 1;
    doubled.duplicate = 1;
    shuffled.reorder = 0.5;
    shuffled.reorderDelay = 20ms;
    const Case cases[] = {{"clean", clean, 100, true},
                          {"loss", lossy, 0, true},
                          {"duplicate", doubled, 200, true},
                          {"reorder", shuffled, 100, false}};
    for (const Case& c : cases) {
        MemoryLink link(c.faults);
        Inbox a, b;
        a.attach(*link.end(0));
        b.attach(*link.end(1));
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(sendNumber(*link.end(0), i)) << c.name;
        if (c.arrivals > 0) {
            ASSERT_TRUE(b.w.waitFor([&] { return b.got.size() >= c.arrivals; })) << c.name;
        }
        auto st = link.stats();
        EXPECT_EQ(st.sent, 100u) << c.name;
        EXPECT_EQ(st.lost, c.faults.loss > 0 ? 100u : 0u) << c.name;
        EXPECT_EQ(st.duplicated, c.faults.duplicate > 0 ? 100u : 0u) << c.name;
        EXPECT_EQ(st.reordered > 20 && st.reordered<80, c.faults.reorder> 0) << c.name;
        link.end(0)->setReceiver({});
        link.end(1)->setReceiver({});  // no delivery after this returns
        auto held = b.w.hold();
        EXPECT_EQ(b.got.size(), c.arrivals) << c.name;
        EXPECT_EQ(std::is_sorted(b.got.begin(), b.got.end()), c.inOrder) << c.name;
        std::vector<int> distinct = b.got;
        distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
        std::sort(distinct.begin(), distinct.end());
        EXPECT_EQ(distinct.size(), c.arrivals == 0 ? 0u : 100u) << c.name << ": none lost";
        EXPECT_TRUE(a.got.empty()) << c.name;
    }
}

TEST(MemoryLink, AFailureAtTheNthDatagramCutsBothDirectionsAndTellsBothEnds) {
    LinkFaults f;
    f.failAt = 3;
    MemoryLink link(f);
    Inbox a, b;
    a.attach(*link.end(0));
    b.attach(*link.end(1));
    EXPECT_TRUE(sendNumber(*link.end(0), 0));
    EXPECT_TRUE(sendNumber(*link.end(1), 1));
    EXPECT_TRUE(sendNumber(*link.end(0), 2));
    EXPECT_FALSE(sendNumber(*link.end(1), 3)) << "the third is the failing one";
    EXPECT_FALSE(sendNumber(*link.end(0), 4));
    ASSERT_TRUE(a.w.waitFor([&] { return a.downs == 1; }));
    ASSERT_TRUE(b.w.waitFor([&] { return b.downs == 1 && b.got.size() == 2; }));
    EXPECT_TRUE(link.stats().failed);
    EXPECT_EQ(b.got, (std::vector<int>{0, 2}));
    auto held = a.w.hold();
    EXPECT_EQ(a.got, std::vector<int>{1});
}

struct FaultCase {
    const char* name;
    LinkFaults faults;
    bool expectLoss, expectReorder, expectDuplicates;
};

class DataChannelsOverFaultyLink : public ::testing::TestWithParam<FaultCase> {};

TEST_P(DataChannelsOverFaultyLink, EveryMessageArrivesWholeAndInOrder) {
    const FaultCase& c = GetParam();
    MemoryLink link(c.faults);
    Pair p;
    createOverLink(p, link);
    echoEverything(p);
    const std::vector<std::string> labels = {"frames", "input"};
    const size_t sizes[] = {0, 1, 100, 1200, 5000, 16384, 65536, 200000};
    constexpr int kRounds = 4;
    std::vector<DataChannelPtr> local;
    std::vector<std::vector<Message>> got(labels.size());
    std::vector<int> opened(labels.size(), 0);
    for (size_t i = 0; i < labels.size(); ++i) {
        auto ch = p.offerer->createDataChannel(labels[i]);
        ASSERT_TRUE(ch.ok());
        (*ch)->onOpen([&, i] { p.w.update([&] { opened[i]++; }); });
        (*ch)->onMessage([&, i](const Message& m) { p.w.update([&] { got[i].push_back(m); }); });
        local.push_back(*ch);
    }
    p.signal();
    ASSERT_TRUE(p.w.waitFor([&] { return opened[0] == 1 && opened[1] == 1; }, 60s))
        << "offerer " << Pair::names(p.offererStates);
    for (int r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < labels.size(); ++i) {
            for (size_t s : sizes) {
                std::string bytes = pattern(s, r * 10 + i);
                ASSERT_FALSE((s % 2 ? local[i]->sendText(bytes) : local[i]->sendBinary(bytes)));
            }
        }
    }
    const size_t want = kRounds * std::size(sizes);
    ASSERT_TRUE(p.w.waitFor([&] { return got[0].size() == want && got[1].size() == want; }, 120s))
        << got[0].size() << " and " << got[1].size() << " of " << want;
    auto held = p.w.hold();
    for (size_t i = 0; i < labels.size(); ++i) {
        for (size_t k = 0; k < want; ++k) {
            size_t s = sizes[k % std::size(sizes)];
            const Message& m = got[i][k];
            EXPECT_EQ(m.binary, s % 2 == 0) << c.name << " message " << k;
            ASSERT_EQ(m.data, pattern(s, (k / std::size(sizes)) * 10 + i))
                << c.name << " channel " << i << " message " << k;
        }
    }
    MemoryLink::Stats st = link.stats();
    EXPECT_FALSE(st.failed);
    // The faults really happened.
    EXPECT_EQ(st.lost > 0, c.expectLoss);
    EXPECT_EQ(st.reordered > 0, c.expectReorder);
    EXPECT_EQ(st.duplicated > 0, c.expectDuplicates);
}

LinkFaults faults(double loss, double reorder, double duplicate, uint32_t seed) {
    LinkFaults f;
    f.loss = loss;
    f.reorder = reorder;
    f.duplicate = duplicate;
    f.seed = seed;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Table, DataChannelsOverFaultyLink,
    ::testing::Values(FaultCase{"clean", faults(0, 0, 0, 1), false, false, false},
                      FaultCase{"loss", faults(0.03, 0, 0, 2), true, false, false},
                      FaultCase{"reorder", faults(0, 0.2, 0, 3), false, true, false},
                      FaultCase{"duplicate", faults(0, 0, 0.2, 4), false, false, true},
                      FaultCase{"all", faults(0.02, 0.1, 0.1, 5), true, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LinkFailLoop, EachInjectedFailureEndsInACleanFailureAndClose) {
    uint64_t failures = 0;
    for (uint64_t n = 0;; ++n) {
        ASSERT_LT(n, 5000u) << "no run got through without a failure";
        LinkFaults f;
        f.failAt = n;
        MemoryLink link(f);
        Pair p;
        createOverLink(p, link);
        echoEverything(p);
        auto ch = *p.offerer->createDataChannel("a");
        int opens = 0, closes = 0;
        std::vector<std::string> echoed;
        ch->onOpen([&] {
            p.w.update([&] { opens++; });
            for (const char* m : {"one", "two", "three"}) ch->sendText(m);
        });
        ch->onClose([&] { p.w.update([&] { closes++; }); });
        ch->onMessage([&](const Message& m) { p.w.update([&] { echoed.push_back(m.data); }); });
        p.signal();
        if (::testing::Test::HasFatalFailure()) return;
        auto failed = [&](const std::vector<PeerState>& v) {
            return Pair::reached(v, PeerState::Failed);
        };
        // Either the echo completes or the failure shows; never neither.
        ASSERT_TRUE(p.w.waitFor(
            [&] { return echoed.size() == 3 || (failed(p.offererStates) && closes == 1); }, 30s))
            << "n=" << n << " offerer " << Pair::names(p.offererStates);
        MemoryLink::Stats st = link.stats();
        if (st.failed) {
            ++failures;
            // Both ends are told; every channel closes once.
            ASSERT_TRUE(p.w.waitFor(
                [&] { return failed(p.offererStates) && failed(p.answererStates) && closes == 1; },
                30s))
                << "n=" << n << " offerer " << Pair::names(p.offererStates) << " answerer "
                << Pair::names(p.answererStates);
            EXPECT_EQ(p.offerer->state(), PeerState::Failed);
            EXPECT_EQ(ch->readyState(), ChannelState::Closed);
            EXPECT_TRUE(ch->sendText("late")) << "n=" << n;
        }
        p.closeAll();
        EXPECT_EQ(p.offerer->state(), PeerState::Closed);
        EXPECT_EQ(p.answerer->state(), PeerState::Closed);
        {
            auto held = p.w.hold();
            EXPECT_EQ(closes, 1) << "n=" << n;
            EXPECT_LE(opens, 1);
        }
        if (!st.failed) {
            auto held = p.w.hold();
            EXPECT_EQ(echoed, (std::vector<std::string>{"one", "two", "three"}));
            EXPECT_EQ(opens, 1);
            EXPECT_GT(st.sent, 0u);
            EXPECT_EQ(failures, n) << "every earlier run had its failure";
            ::testing::Test::RecordProperty("runs", static_cast<int>(n + 1));
            break;
        }
    }
    EXPECT_GT(failures, 10u) << "a handshake and an echo take more datagrams than that";
}

}  // namespace
}  // namespace qr::rtc::testing
