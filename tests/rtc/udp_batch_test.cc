// How a batch of datagrams is cut into sendmmsg messages, with and without
// UDP GSO.
#include "rtc/impl/udp_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qr::rtc {
namespace {

Records batchOf(const std::vector<size_t>& sizes) {
    Records r;
    for (size_t n : sizes) {
        std::vector<uint8_t> d(n, static_cast<uint8_t>(n));
        r.append(d.data(), d.size());
    }
    return r;
}

// Each message as {first record, count, segment size}.
struct Case {
    std::string name;
    std::vector<size_t> sizes;
    Gso gso;
    std::vector<std::vector<size_t>> messages;
};

TEST(UdpBatch, RunsOfEqualSizesBecomeOneGsoMessageEach) {
    std::vector<size_t> sixtyFive(65, 1000);
    std::vector<size_t> big(70, 1200);  // 54 of these fill 64800 bytes
    const Case cases[] = {
        {"empty", {}, Gso::On, {}},
        {"one", {1200}, Gso::On, {{0, 1, 0}}},
        {"without GSO each is one", {1200, 1200, 800}, Gso::Off, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
        {"a run with a shorter last", {1200, 1200, 1200, 800}, Gso::On, {{0, 4, 1200}}},
        {"a shorter one ends the run",
         {1200, 800, 1200, 1200},
         Gso::On,
         {{0, 2, 1200}, {2, 2, 1200}}},
        {"a longer one starts a run", {800, 1200, 1200}, Gso::On, {{0, 1, 0}, {1, 2, 1200}}},
        {"at most 64 segments", sixtyFive, Gso::On, {{0, 64, 1000}, {64, 1, 0}}},
        {"at most 65000 bytes", big, Gso::On, {{0, 54, 1200}, {54, 16, 1200}}},
        {"an empty datagram goes alone", {0, 0, 5}, Gso::On, {{0, 1, 0}, {1, 1, 0}, {2, 1, 0}}},
    };
    for (const Case& c : cases) {
        Records r = batchOf(c.sizes);
        std::vector<UdpMessage> got = planUdpMessages(r, c.gso);
        ASSERT_EQ(got.size(), c.messages.size()) << c.name;
        size_t offset = 0;
        for (size_t k = 0; k < got.size(); ++k) {
            EXPECT_EQ(got[k].first, c.messages[k][0]) << c.name << " #" << k;
            EXPECT_EQ(got[k].count, c.messages[k][1]) << c.name << " #" << k;
            EXPECT_EQ(got[k].segment, c.messages[k][2]) << c.name << " #" << k;
            // The message covers exactly its records' bytes, back to back.
            size_t bytes = 0;
            for (size_t i = got[k].first; i < got[k].first + got[k].count; ++i) bytes += c.sizes[i];
            EXPECT_EQ(got[k].offset, offset) << c.name << " #" << k;
            EXPECT_EQ(got[k].bytes, bytes) << c.name << " #" << k;
            EXPECT_LE(got[k].bytes, kMaxGsoBytes) << c.name;
            offset += bytes;
        }
        EXPECT_EQ(offset, r.bytes.size()) << c.name << ": every byte in some message";
    }
}

}  // namespace
}  // namespace qr::rtc
