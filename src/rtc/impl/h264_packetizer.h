// H.264 over RTP (RFC 6184), packetization-mode 1: an access unit in Annex B
// form becomes the RTP packets of one frame.
//
// NAL units that fit the payload budget travel as single NAL unit packets,
// larger ones as FU-A fragments; the parameter sets and SEI in front of the
// first slice share STAP-A packets when they fit together. All packets of an
// access unit carry its timestamp, the last one the marker bit; sequence
// numbers continue from one access unit to the next and wrap at 65535.
//
// Not thread-safe: one packetizer per stream, called by one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/impl/rtp_packet.h"

namespace qr::rtc {

namespace h264 {

// The NAL units of an Annex B byte stream, each without its start code
// (three or four bytes) and without the zero bytes that may trail it. Bytes
// before the first start code are not part of any NAL unit and are skipped.
std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> stream);

}  // namespace h264

class H264Packetizer {
  public:
    // An FU-A needs its two header bytes and one byte of the NAL unit.
    static constexpr size_t kMinPayloadSize = 3;

    struct Config {
        uint8_t payloadType = 0;
        uint32_t ssrc = 0;
        uint16_t firstSequence = 0;
        // The largest RTP payload written (headers and SRTP come on top);
        // smaller values are raised to kMinPayloadSize.
        size_t maxPayloadSize = 1200;
    };

    explicit H264Packetizer(const Config& config);

    // The packets of one access unit, all with `timestamp` (90 kHz). Input
    // without NAL units to send (empty, or only delimiters) gives no packets
    // and uses no sequence numbers.
    std::vector<rtp::Packet> packetize(std::span<const uint8_t> accessUnit, uint32_t timestamp);

    // The sequence number the next packet will carry.
    uint16_t nextSequence() const { return sequence_; }
    size_t maxPayloadSize() const { return maxPayload_; }

  private:
    void addUnit(std::span<const uint8_t> nal);
    void addSingle(std::span<const uint8_t> nal);
    void addFragments(std::span<const uint8_t> nal);
    void addAggregate(std::span<const std::span<const uint8_t>> nals);
    rtp::Packet& newPacket();

    Config config_;
    size_t maxPayload_;
    uint16_t sequence_;
    uint32_t timestamp_ = 0;
    std::vector<rtp::Packet> out_;
};

}  // namespace qr::rtc
