// The SCTP checksum of data-channel packets (1,153 bytes, what the transport
// sends at its path MTU): ours (the crc32c instruction where the CPU has
// it), our table fall-back, and usrsctp's own software CRC as the reference,
// all in the same run. Goal: ours >= 4 x the reference's throughput.
#include <fmt/core.h>
#include <usrsctp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "rtc/impl/crc32c.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kPacket = 1153;
constexpr size_t kPackets = 4096;
constexpr int kRounds = 40;

// The best of five runs in MB/s; `sink` keeps the sums alive.
double throughput(const std::vector<uint8_t>& data,
                  const std::function<uint32_t(const uint8_t*, size_t)>& crc, uint32_t& sink) {
    double best = 0;
    for (int run = 0; run < 5; ++run) {
        auto start = Clock::now();
        for (int r = 0; r < kRounds; ++r)
            for (size_t p = 0; p < kPackets; ++p) sink += crc(data.data() + p * kPacket, kPacket);
        double secs = std::chrono::duration<double>(Clock::now() - start).count();
        best = std::max(best, static_cast<double>(kPacket * kPackets * kRounds) / secs / 1e6);
    }
    return best;
}

}  // namespace

int main() {
    std::mt19937 rng(1);
    std::vector<uint8_t> data(kPacket * kPackets);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    uint32_t sink = 0;
    double reference = throughput(
        data,
        [](const uint8_t* p, size_t n) {
            return usrsctp_crc32c(const_cast<uint8_t*>(p), n);  // its API takes void*
        },
        sink);
    double table = throughput(data, qr::rtc::crc32c::computeTable, sink);
    double ours = throughput(data, qr::rtc::crc32c::compute, sink);
    fmt::print("sctp crc32c over {}-byte packets (best of 5, MB/s; checksum {:08x})\n", kPacket,
               sink);
    fmt::print("  usrsctp's software CRC (reference)  {:9.0f}\n", reference);
    fmt::print("  our slicing-by-8 table               {:9.0f}   | ratio {:.2f}\n", table,
               table / reference);
    fmt::print("  ours ({})             {:9.0f}   | ratio {:.2f} (goal >= 4)\n",
               qr::rtc::crc32c::hasHardware() ? "crc32 instruction" : "table, no SSE4.2 ", ours,
               ours / reference);
    return 0;
}
