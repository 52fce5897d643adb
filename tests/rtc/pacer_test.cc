// The send pacer: the pacing rate, retransmissions first, and the longest
// wait that bounds the delay it adds.
#include "rtc/impl/pacer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace qr::rtc {
namespace {

constexpr size_t kPayload = 1140;  // 1,200 bytes a packet with the pacer's overhead

rtp::Packet packet(uint16_t seq) {
    rtp::Packet p;
    p.header.sequence = seq;
    p.payload.assign(kPayload, 0);
    return p;
}

// Steps a 1 ms clock from `fromUs` and records when each packet leaves,
// until the queue is empty; the time of the last departure.
int64_t drainAll(Pacer& pacer, int64_t fromUs, std::vector<uint16_t>* order = nullptr) {
    int64_t last = fromUs;
    for (int64_t t = fromUs; pacer.packets() > 0 && t < fromUs + 60'000'000; t += 1'000) {
        while (auto q = pacer.next(t)) {
            if (order) order->push_back(q->packet.header.sequence);
            last = t;
        }
    }
    return last;
}

TEST(Pacer, SpreadsABurstAtOneAndAHalfTimesTheEstimate) {
    Pacer pacer;
    pacer.setEstimate(1'000'000);  // paced at 1.5 Mbit/s
    // 100 packets of 1,200 bytes: 960 kbit, 640 ms at the pacing rate.
    for (uint16_t i = 0; i < 100; ++i) pacer.enqueue(packet(i), Pacer::Kind::Media, 0);
    const int64_t last = drainAll(pacer, 0);
    EXPECT_GT(last, 600'000);
    EXPECT_LT(last, 680'000);
}

TEST(Pacer, RetransmissionsLeaveBeforeWaitingMedia) {
    Pacer pacer;
    pacer.setEstimate(1'000'000);
    for (uint16_t i = 0; i < 20; ++i) pacer.enqueue(packet(i), Pacer::Kind::Media, 0);
    pacer.enqueue(packet(1000), Pacer::Kind::Retransmission, 0);
    pacer.enqueue(packet(1001), Pacer::Kind::Retransmission, 0);
    std::vector<uint16_t> order;
    drainAll(pacer, 0, &order);
    ASSERT_EQ(order.size(), 22u);
    EXPECT_EQ(order[0], 1000);
    EXPECT_EQ(order[1], 1001);
    EXPECT_EQ(order[2], 0);
}

// Far more than the estimate lets through: no packet waits much past the
// longest wait, for the default two seconds and for a short one.
TEST(Pacer, NothingWaitsPastTheLongestWait) {
    struct Case {
        int64_t maxWaitUs;  // 0: the default
        int64_t limitUs;
    };
    for (const Case& c : {Case{0, Pacer::kMaxQueueUs}, Case{100'000, 100'000}}) {
        SCOPED_TRACE(c.maxWaitUs);
        Pacer pacer;
        if (c.maxWaitUs) pacer.setMaxWait(c.maxWaitUs);
        pacer.setEstimate(150'000);
        // 2,000 packets (19.2 Mbit): 85 s at the pacing rate.
        for (uint16_t i = 0; i < 2000; ++i) pacer.enqueue(packet(i), Pacer::Kind::Media, 0);
        const int64_t last = drainAll(pacer, 0);
        EXPECT_LE(last, c.limitUs + 2'000);
        EXPECT_GT(last, c.limitUs / 2);  // drained at the rate that just makes it
    }
}

}  // namespace
}  // namespace qr::rtc
