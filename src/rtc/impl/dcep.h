// The Data Channel Establishment Protocol (RFC 8832): the two messages that
// open a channel in band, sent on the channel's own stream with PPID 50.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qr::rtc::dcep {

// SCTP payload protocol identifiers of WebRTC (RFC 8831).
enum Ppid : uint32_t {
    kPpidDcep = 50,
    kPpidString = 51,
    kPpidBinaryPartial = 52,  // deprecated
    kPpidBinary = 53,
    kPpidStringPartial = 54,  // deprecated
    kPpidStringEmpty = 56,
    kPpidBinaryEmpty = 57,
};

enum ChannelType : uint8_t {
    kReliable = 0x00,
    kReliableUnordered = 0x80,
    kPartialRexmit = 0x01,
    kPartialRexmitUnordered = 0x81,
    kPartialTimed = 0x02,
    kPartialTimedUnordered = 0x82,
};

struct Open {
    uint8_t channelType = kReliable;
    uint16_t priority = 0;
    uint32_t reliability = 0;
    std::string label;
    std::string protocol;
};

struct Ack {};

using Message = std::variant<Open, Ack>;

// nullopt for anything that is not a well-formed OPEN or ACK.
std::optional<Message> parse(std::string_view bytes);

std::string serialize(const Open& open);
std::string serializeAck();

}  // namespace qr::rtc::dcep
