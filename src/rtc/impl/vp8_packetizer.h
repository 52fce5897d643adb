// VP8 over RTP (RFC 7741): one compressed frame becomes the RTP packets of
// one frame.
//
// Every packet starts with a four-byte payload descriptor: X set, S on the
// first packet of each partition, the partition index of the packet's first
// byte, and the extension byte with I set and a 15-bit picture ID that grows
// by one per frame and wraps at 0x7fff. A partition is split into packets
// of at most maxPayloadSize bytes (descriptor included); no packet carries
// bytes of two partitions. All packets of a frame carry its timestamp, the
// last one the marker bit; sequence numbers continue and wrap at 65535.
//
// The partitions are read from the frame itself: the first one (modes and
// motion vectors) has its size in the frame tag; everything after it is
// taken as the second (the encoder writes one token partition).
//
// Not thread-safe: one packetizer per stream, called by one writer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/impl/rtp_packet.h"

namespace qr::rtc {

namespace vp8 {

inline constexpr size_t kDescriptorSize = 4;

// The frame's partitions in order (one or two, never empty spans); the whole
// frame as one when its tag is short or names a size beyond the frame.
std::vector<std::span<const uint8_t>> partitions(std::span<const uint8_t> frame);

// Whether the frame tag says key frame (its P bit is 0).
bool isKeyFrame(std::span<const uint8_t> frame);

}  // namespace vp8

class Vp8Packetizer {
  public:
    // The descriptor and one byte of the frame.
    static constexpr size_t kMinPayloadSize = vp8::kDescriptorSize + 1;

    struct Config {
        uint8_t payloadType = 0;
        uint32_t ssrc = 0;
        uint16_t firstSequence = 0;
        uint16_t firstPictureId = 0;  // 15 bits; higher bits are dropped
        // The largest RTP payload written, descriptor included; smaller
        // values are raised to kMinPayloadSize.
        size_t maxPayloadSize = 1200;
    };

    explicit Vp8Packetizer(const Config& config);

    // The packets of one frame, all with `timestamp` (90 kHz). An empty
    // frame gives no packets and uses no sequence number or picture ID.
    std::vector<rtp::Packet> packetize(std::span<const uint8_t> frame, uint32_t timestamp);

    uint16_t nextSequence() const { return sequence_; }
    uint16_t nextPictureId() const { return pictureId_; }
    size_t maxPayloadSize() const { return maxPayload_; }

  private:
    Config config_;
    size_t maxPayload_;
    uint16_t sequence_;
    uint16_t pictureId_;
};

}  // namespace qr::rtc
