#include "rtc/impl/rtp_packet.h"

#include "rtc/impl/big_endian.h"

namespace qr::rtc::rtp {
namespace {

using big_endian::append16;
using big_endian::append32;
using big_endian::read16;
using big_endian::read32;

constexpr uint8_t kVersion2 = 0x80;
constexpr uint8_t kPaddingBit = 0x20;
constexpr uint8_t kExtensionBit = 0x10;
constexpr uint8_t kCsrcCountMask = 0x0f;
constexpr uint8_t kMarkerBit = 0x80;
constexpr uint8_t kPayloadTypeMask = 0x7f;

}  // namespace

void writeHeader(const Header& h, std::vector<uint8_t>& out) {
    out.push_back(kVersion2);
    out.push_back(
        static_cast<uint8_t>((h.marker ? kMarkerBit : 0) | (h.payloadType & kPayloadTypeMask)));
    append16(out, h.sequence);
    append32(out, h.timestamp);
    append32(out, h.ssrc);
}

void writeHeader(const Header& h, std::span<const Extension> extensions,
                 std::vector<uint8_t>& out) {
    size_t first = out.size();
    writeHeader(h, out);
    size_t begin = out.size();
    append16(out, 0xBEDE);  // the one-byte form's profile marker
    append16(out, 0);
    bool any = false;
    for (const Extension& e : extensions) {
        if (e.id < 1 || e.id > 14 || e.data.empty() || e.data.size() > 16) continue;
        out.push_back(static_cast<uint8_t>(e.id << 4 | (e.data.size() - 1)));
        out.insert(out.end(), e.data.begin(), e.data.end());
        any = true;
    }
    if (!any) {
        out.resize(begin);
        return;
    }
    while ((out.size() - begin) % 4) out.push_back(0);
    size_t words = (out.size() - begin) / 4 - 1;
    out[begin + 2] = static_cast<uint8_t>(words >> 8);
    out[begin + 3] = static_cast<uint8_t>(words & 0xff);
    out[first] |= kExtensionBit;
}

std::vector<uint8_t> serialize(const Header& header, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(kFixedHeaderSize + payload.size());
    writeHeader(header, out);
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

std::optional<Parsed> parse(std::span<const uint8_t> b) {
    if (b.size() < kFixedHeaderSize || (b[0] & 0xc0) != kVersion2) return std::nullopt;
    Parsed p;
    p.header.marker = (b[1] & kMarkerBit) != 0;
    p.header.payloadType = b[1] & kPayloadTypeMask;
    p.header.sequence = read16(b, 2);
    p.header.timestamp = read32(b, 4);
    p.header.ssrc = read32(b, 8);

    size_t begin = kFixedHeaderSize + 4 * size_t{static_cast<uint8_t>(b[0] & kCsrcCountMask)};
    if (b[0] & kExtensionBit) {
        // Profile-defined 16 bits, then the length in 32-bit words.
        if (b.size() < begin + 4) return std::nullopt;
        begin += 4 + 4 * size_t{read16(b, begin + 2)};
    }
    if (b.size() < begin) return std::nullopt;
    size_t end = b.size();
    if (b[0] & kPaddingBit) {
        // The last byte counts the padding, itself included (RFC 3550 5.1).
        size_t padding = b.back();
        if (padding == 0 || end - begin < padding) return std::nullopt;
        end -= padding;
    }
    p.payload = b.subspan(begin, end - begin);
    return p;
}

}  // namespace qr::rtc::rtp
