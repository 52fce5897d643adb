#include "rtc/dcep.h"

namespace qr::rtc::dcep {
namespace {

constexpr uint8_t kOpen = 0x03;
constexpr uint8_t kAck = 0x02;
constexpr size_t kOpenHeader = 12;

uint16_t be16(std::string_view b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 |
                                 static_cast<uint8_t>(b[at + 1]));
}

uint32_t be32(std::string_view b, size_t at) {
    return static_cast<uint32_t>(be16(b, at)) << 16 | be16(b, at + 2);
}

void put16(std::string& out, uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v & 0xff);
}

void put32(std::string& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v & 0xffff));
}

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
        return Message{Ack{}};
    }
    if (kind != kOpen || b.size() < kOpenHeader) return std::nullopt;
    Open o;
    o.channelType = static_cast<uint8_t>(b[1]);
    if (!knownType(o.channelType)) return std::nullopt;
    o.priority = be16(b, 2);
    o.reliability = be32(b, 4);
    size_t labelLen = be16(b, 8);
    size_t protoLen = be16(b, 10);
    if (b.size() < kOpenHeader + labelLen + protoLen) return std::nullopt;
    o.label = std::string(b.substr(kOpenHeader, labelLen));
    o.protocol = std::string(b.substr(kOpenHeader + labelLen, protoLen));
    return Message{std::move(o)};
}

std::string serialize(const Open& o) {
    std::string out;
    out.reserve(kOpenHeader + o.label.size() + o.protocol.size());
    out += static_cast<char>(kOpen);
    out += static_cast<char>(o.channelType);
    put16(out, o.priority);
    put32(out, o.reliability);
    put16(out, static_cast<uint16_t>(o.label.size()));
    put16(out, static_cast<uint16_t>(o.protocol.size()));
    out += o.label;
    out += o.protocol;
    return out;
}

std::string serializeAck() { return std::string(1, static_cast<char>(kAck)); }

}  // namespace qr::rtc::dcep
