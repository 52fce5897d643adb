// How a batch of datagrams goes to a UDP socket in one sendmmsg call: one
// message per datagram, or, with UDP GSO (UDP_SEGMENT), one message per run
// of equal-sized datagrams, the last of a run allowed to be shorter, as the
// kernel splits it again into datagrams of the segment size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/impl/batch_queue.h"

namespace qr::rtc {

// What the kernel takes in one GSO send (UDP_MAX_SEGMENTS, and the largest
// IPv4 UDP payload with room to spare).
inline constexpr size_t kMaxGsoSegments = 64;
inline constexpr size_t kMaxGsoBytes = 65000;

// Records [first, first + count) of the batch, which lie back to back at
// `offset`, `bytes` long; segment > 0 when they go as one GSO send.
struct UdpMessage {
    size_t first = 0, count = 0;
    size_t offset = 0, bytes = 0;
    uint16_t segment = 0;

    bool operator==(const UdpMessage&) const = default;
};

enum class Gso { Off, On };

std::vector<UdpMessage> planUdpMessages(const Records& batch, Gso gso);

}  // namespace qr::rtc
