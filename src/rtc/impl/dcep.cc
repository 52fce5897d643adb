#include "rtc/impl/dcep.h"

#include "rtc/impl/big_endian.h"

namespace qr::rtc::dcep {
namespace {

using big_endian::append16;
using big_endian::append32;
using big_endian::read16;
using big_endian::read32;

constexpr uint8_t kOpen = 0x03;
constexpr uint8_t kAck = 0x02;
constexpr size_t kOpenHeader = 12;

bool knownType(uint8_t t) {
    switch (t) {
        case kReliable:
        case kReliableUnordered:
        case kPartialRexmit:
        case kPartialRexmitUnordered:
        case kPartialTimed:
        case kPartialTimedUnordered:
            return true;
        default:
            return false;
    }
}

}  // namespace

std::optional<Message> parse(std::string_view b) {
    if (b.empty()) return std::nullopt;
    uint8_t kind = static_cast<uint8_t>(b[0]);
    if (kind == kAck) {
        // RFC 8832 defines the ACK as the type byte alone; tolerate padding.
        return std::optional<Message>(std::in_place, std::in_place_type<Ack>);
    }
    if (kind != kOpen || b.size() < kOpenHeader) return std::nullopt;
    Open o;
    o.channelType = static_cast<uint8_t>(b[1]);
    if (!knownType(o.channelType)) return std::nullopt;
    o.priority = read16(b, 2);
    o.reliability = read32(b, 4);
    size_t labelLen = read16(b, 8);
    size_t protoLen = read16(b, 10);
    if (b.size() < kOpenHeader + labelLen + protoLen) return std::nullopt;
    o.label = std::string(b.substr(kOpenHeader, labelLen));
    o.protocol = std::string(b.substr(kOpenHeader + labelLen, protoLen));
    return std::optional<Message>(std::in_place, std::in_place_type<Open>, std::move(o));
}

std::string serialize(const Open& o) {
    std::string out;
    out.reserve(kOpenHeader + o.label.size() + o.protocol.size());
    out += static_cast<char>(kOpen);
    out += static_cast<char>(o.channelType);
    append16(out, o.priority);
    append32(out, o.reliability);
    append16(out, static_cast<uint16_t>(o.label.size()));
    append16(out, static_cast<uint16_t>(o.protocol.size()));
    out += o.label;
    out += o.protocol;
    return out;
}

std::string serializeAck() { return std::string(1, static_cast<char>(kAck)); }

}  // namespace qr::rtc::dcep
