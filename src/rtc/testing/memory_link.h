// Two ends of a datagram link inside one process, with programmable loss,
// reordering and duplication, a bottleneck in each direction (token-bucket
// rate, queue limit, delay: link_shaper.h), and a failure injected at the
// n-th datagram: faults under DTLS, SCTP and RTP without a network or
// packet filters.
//
// Threads: send() from any thread; a delivery thread of the link's own
// ("qr-memlink", started by the constructor, joined by the destructor) calls the
// receivers. Decisions come from a seeded generator, so a run with the same
// seed and the same traffic takes the same decisions.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>

#include "rtc/impl/datagram_link.h"
#include "rtc/testing/link_shaper.h"

namespace qr::rtc {

struct LinkFaults {
    double loss = 0;       // probability that a datagram is dropped
    double duplicate = 0;  // that it is delivered twice
    double reorder = 0;    // that it is held back by reorderDelay
    std::chrono::milliseconds reorderDelay{5};
    uint32_t seed = 1;
    // Each direction's bottleneck (rate 0: none); loss applies before it.
    ShaperConfig bottleneck;
    // The link fails at this datagram (counted from 0 over both directions):
    // it and every later one are dropped, their send() returns false, and
    // both ends are told the link is down.
    std::optional<uint64_t> failAt;
};

class MemoryLink {
  public:
    explicit MemoryLink(LinkFaults faults = {});
    // Stops the delivery thread; ends still held pass nothing afterwards.
    ~MemoryLink();
    MemoryLink(const MemoryLink&) = delete;
    MemoryLink& operator=(const MemoryLink&) = delete;

    // End 0 or 1; what one sends, the other receives.
    std::shared_ptr<DatagramLink> end(int i) const;

    // Both directions' bottleneck rate from now on (bits/s; 0: none).
    void setRate(int64_t bps);

    struct Stats {
        uint64_t sent = 0;  // send() calls, both directions
        uint64_t lost = 0;
        uint64_t queueDropped = 0;  // no room in a bottleneck's queue
        uint64_t duplicated = 0;
        uint64_t reordered = 0;
        bool failed = false;
    };
    Stats stats() const;

    struct Shared;  // the state the ends share, which may outlive the link

  private:
    std::shared_ptr<Shared> shared_;
    std::shared_ptr<DatagramLink> ends_[2];
    std::jthread thread_;
};

}  // namespace qr::rtc
