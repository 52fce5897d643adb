// RTCP (RFC 3550, RFC 4585, RFC 5104) as a video sender needs it: sender
// and receiver reports, SDES CNAME, generic NACK, PLI, FIR, and the
// transport-wide congestion-control feedback (draft-holmer-rmcat-
// transport-wide-cc-extensions-01), built and parsed, in compound packets.
//
// Parsing takes input from the network: it never reads past the bytes
// given, and packets of other types are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qr::rtc::rtcp {

inline constexpr uint8_t kSr = 200;
inline constexpr uint8_t kRr = 201;
inline constexpr uint8_t kSdes = 202;
inline constexpr uint8_t kRtpfb = 205;
inline constexpr uint8_t kPsfb = 206;

struct ReportBlock {
    uint32_t ssrc = 0;
    uint8_t fractionLost = 0;
    int32_t cumulativeLost = 0;  // 24-bit signed on the wire
    uint32_t highestSequence = 0;
    uint32_t jitter = 0;
    uint32_t lastSr = 0;            // middle 32 bits of the NTP time of the last SR
    uint32_t delaySinceLastSr = 0;  // units of 1/65536 s

    bool operator==(const ReportBlock&) const = default;
};

struct SenderReport {
    uint32_t ssrc = 0;
    uint64_t ntp = 0;  // 32.32 fixed point seconds since 1900
    uint32_t rtpTimestamp = 0;
    uint32_t packetCount = 0;
    uint32_t octetCount = 0;
    std::vector<ReportBlock> reports;

    bool operator==(const SenderReport&) const = default;
};

struct ReceiverReport {
    uint32_t ssrc = 0;
    std::vector<ReportBlock> reports;

    bool operator==(const ReceiverReport&) const = default;
};

struct Nack {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    std::vector<uint16_t> lost;  // in the order written

    bool operator==(const Nack&) const = default;
};

struct Pli {
    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;

    bool operator==(const Pli&) const = default;
};

struct Fir {
    struct Entry {
        uint32_t ssrc = 0;
        uint8_t sequence = 0;
        bool operator==(const Entry&) const = default;
    };
    uint32_t senderSsrc = 0;
    std::vector<Entry> entries;

    bool operator==(const Fir&) const = default;
};

// A transport-wide feedback packet: what statistics count, and each
// packet's fate for the bandwidth estimate.
struct TransportFeedback {
    // One transport-wide sequence number the feedback reports on.
    struct Packet {
        uint16_t sequence = 0;
        bool received = false;
        // When it arrived, by the receiver's clock: microseconds from the
        // reference time's zero (referenceTime * 64 ms plus the deltas).
        int64_t arrivalUs = 0;

        bool operator==(const Packet&) const = default;
    };

    uint32_t senderSsrc = 0;
    uint32_t mediaSsrc = 0;
    uint16_t baseSequence = 0;
    uint16_t statusCount = 0;
    int32_t referenceTime = 0;  // 24-bit signed, units of 64 ms
    uint8_t feedbackCount = 0;
    uint32_t received = 0;  // packets reported received
    uint32_t lost = 0;      // reported not received
    // statusCount entries from baseSequence on; empty when the receive
    // deltas do not fit in the packet (the counts above still hold).
    std::vector<Packet> packets;

    bool operator==(const TransportFeedback&) const = default;
};

// What one compound packet carried, by kind, in order of appearance.
struct Compound {
    std::vector<SenderReport> senderReports;
    std::vector<ReceiverReport> receiverReports;
    std::vector<Nack> nacks;
    std::vector<Pli> plis;
    std::vector<Fir> firs;
    std::vector<TransportFeedback> transportFeedback;
};

// nullopt unless the bytes are a sequence of whole version-2 RTCP packets.
// Known packets that are malformed inside are skipped; unknown ones too.
std::optional<Compound> parse(std::span<const uint8_t> bytes);

// True when the second byte marks an RTCP packet type (RFC 5761: 192..223),
// which tells RTCP from RTP on a multiplexed transport.
bool isRtcp(std::span<const uint8_t> bytes);

// Each appends one packet; a compound packet is their concatenation.
void appendSenderReport(const SenderReport& sr, std::vector<uint8_t>& out);
void appendReceiverReport(const ReceiverReport& rr, std::vector<uint8_t>& out);
// One chunk with the CNAME item.
void appendSdesCname(uint32_t ssrc, const std::string& cname, std::vector<uint8_t>& out);
// Packs the sequence numbers into PID/BLP pairs.
void appendNack(const Nack& nack, std::vector<uint8_t>& out);
void appendPli(const Pli& pli, std::vector<uint8_t>& out);
void appendFir(const Fir& fir, std::vector<uint8_t>& out);
// From `f.packets` (consecutive sequence numbers from baseSequence; arrival
// times rounded to the 250 us the format carries) and the header fields;
// received, lost and statusCount are taken from the packets.
void appendTransportFeedback(const TransportFeedback& f, std::vector<uint8_t>& out);

// NTP time (32.32) from nanoseconds since the Unix epoch.
uint64_t ntpFromUnixNs(int64_t unixNs);
// The middle 32 bits of an NTP time, as LSR and DLSR use them.
inline uint32_t ntpMiddle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

}  // namespace qr::rtc::rtcp
