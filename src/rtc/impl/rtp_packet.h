// The fixed RTP header (RFC 3550, section 5.1) and the packets built on it.
// We write version 2 without padding, header extension or CSRCs; parsing
// accepts all of those, since a peer may send them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qr::rtc::rtp {

constexpr size_t kFixedHeaderSize = 12;

struct Header {
    bool marker = false;
    uint8_t payloadType = 0;  // 7 bits
    uint16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;

    bool operator==(const Header&) const = default;
};

// Header and payload kept apart until sending, so that what is added at the
// last moment (header extensions, SRTP) does not copy the payload twice.
struct Packet {
    Header header;
    std::vector<uint8_t> payload;
};

// Appends the 12-byte fixed header; payload types above 127 keep their low
// seven bits.
void writeHeader(const Header& header, std::vector<uint8_t>& out);

// One element of a one-byte header extension (RFC 8285): id 1..14, 1..16
// bytes of data.
struct Extension {
    uint8_t id = 0;
    std::span<const uint8_t> data;
};

// The fixed header followed by a one-byte header extension block holding
// `extensions` (none: no block, as writeHeader). Elements with an id outside
// 1..14 or a size outside 1..16 are left out.
void writeHeader(const Header& header, std::span<const Extension> extensions,
                 std::vector<uint8_t>& out);

// The packet on the wire: fixed header, then payload.
std::vector<uint8_t> serialize(const Header& header, std::span<const uint8_t> payload);

struct Parsed {
    Header header;
    // Points into the parsed bytes: after CSRCs and the header extension,
    // before any padding.
    std::span<const uint8_t> payload;
};

// nullopt unless the bytes hold a whole version-2 packet whose CSRC list,
// header extension and padding fit in them.
std::optional<Parsed> parse(std::span<const uint8_t> bytes);

}  // namespace qr::rtc::rtp
