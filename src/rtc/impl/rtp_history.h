// The retransmission store of a video sender: the packets of the last
// moments by sequence number, so that a NACK can be answered, and the RTX
// form (RFC 4588) in which they go again.
//
// Not thread-safe: the track's send lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtc/impl/rtp_packet.h"

namespace qr::rtc {

class RtpHistory {
  public:
    // Keeps packets for at least `minAgeNs` (unless more than `capacity`
    // came within that time: the ring then holds the last `capacity`), and
    // answers for none older than `maxAgeNs`.
    static constexpr size_t kDefaultCapacity = 8192;
    static constexpr int64_t kDefaultMaxAgeNs = 2'000'000'000;

    explicit RtpHistory(size_t capacity = kDefaultCapacity, int64_t maxAgeNs = kDefaultMaxAgeNs);

    void store(const rtp::Packet& packet, int64_t nowNs);
    // The packet sent with `sequence`, or nullptr when it is not (or no
    // longer) kept.
    const rtp::Packet* find(uint16_t sequence, int64_t nowNs) const;
    size_t size() const { return count_; }

  private:
    struct Entry {
        bool used = false;
        int64_t storedNs = 0;
        rtp::Packet packet;
    };
    std::vector<Entry> ring_;
    int64_t maxAgeNs_;
    size_t count_ = 0;
};

// The RTX packet (RFC 4588 section 4) that repeats `original`: same
// timestamp and marker, the RTX payload type, SSRC and sequence number, and
// the original sequence number in front of the original payload.
rtp::Packet makeRtx(const rtp::Packet& original, uint8_t rtxPayloadType, uint32_t rtxSsrc,
                    uint16_t rtxSequence);

}  // namespace qr::rtc
