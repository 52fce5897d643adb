// The receiving side of VP8 over RTP (RFC 7741), for tests and probes: the
// payload descriptor of one packet, and a frame put together again from its
// packets.
//
// Input is remote data: every length is checked, nothing is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qr::rtc::vp8 {

struct Descriptor {
    bool start = false;         // S
    bool nonReference = false;  // N
    uint8_t partition = 0;      // PID
    int pictureId = -1;         // 7 or 15 bits; -1 when absent
    bool longPictureId = false;
    int tl0PicIdx = -1;  // -1 when absent
    int temporalId = -1;
    int keyIdx = -1;
    std::span<const uint8_t> payload;  // the VP8 bytes after the descriptor
};

// nullopt when the payload ends inside the descriptor or carries no VP8
// byte after it.
std::optional<Descriptor> parseDescriptor(std::span<const uint8_t> payload);

// One frame from the RTP payloads of its packets, in sequence order: the
// first must start partition 0, all must carry one picture ID (or none);
// nullopt otherwise.
std::optional<std::vector<uint8_t>> assembleFrame(
    const std::vector<std::span<const uint8_t>>& payloads);

}  // namespace qr::rtc::vp8
