#include "rtc/impl/h264_packetizer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace qr::rtc {
namespace {

constexpr uint8_t kForbiddenBit = 0x80;
constexpr uint8_t kNriMask = 0x60;
constexpr uint8_t kTypeMask = 0x1f;

constexpr uint8_t kTypeSliceFirst = 1;  // non-IDR slice
constexpr uint8_t kTypeSliceLast = 5;   // IDR slice
constexpr uint8_t kTypeAud = 9;
constexpr uint8_t kTypeStapA = 24;
constexpr uint8_t kTypeFuA = 28;

constexpr uint8_t kFuStart = 0x80;
constexpr uint8_t kFuEnd = 0x40;

// A STAP-A carries its own NAL header, then a 16-bit size before each unit.
constexpr size_t kStapHeader = 1;
constexpr size_t kStapSizeField = 2;
constexpr size_t kFuHeaders = 2;

uint8_t nalType(std::span<const uint8_t> nal) { return nal[0] & kTypeMask; }

bool isSlice(std::span<const uint8_t> nal) {
    uint8_t t = nalType(nal);
    return t >= kTypeSliceFirst && t <= kTypeSliceLast;
}

bool worthSending(std::span<const uint8_t> nal) {
    uint8_t t = nalType(nal);
    // Access unit delimiters mark what RTP already marks (one timestamp per
    // access unit, the marker bit on its last packet); browsers do not need
    // them, so they would only cost a packet per frame.
    if (t == kTypeAud) return false;
    // Types 0 and 24..31 are unspecified in H.264, and RFC 6184 gives 24..29
    // meanings of its own (STAP, MTAP, FU): a receiver would misread them.
    return t != 0 && t < kTypeStapA;
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

namespace h264 {

std::vector<std::span<const uint8_t>> splitAnnexB(std::span<const uint8_t> s) {
    std::vector<std::span<const uint8_t>> nals;
    // Emulation prevention keeps 00 00 00, 00 00 01 and 00 00 02 out of a
    // NAL unit, so every 00 00 01 is a start code; a four-byte start code is
    // a zero byte trailing the previous unit, dropped with the others below.
    constexpr size_t kNone = SIZE_MAX;
    size_t begin = kNone;
    auto finish = [&](size_t end) {
        if (begin == kNone) return;
        // A NAL unit never ends in a zero byte (H.264 7.4.1).
        while (end > begin && s[end - 1] == 0) --end;
        if (end > begin) nals.push_back(s.subspan(begin, end - begin));
    };
    size_t i = 0;
    while (i + 3 <= s.size()) {
        if (s[i + 2] > 1) {
            i += 3;
        } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            finish(i);
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    finish(s.size());
    return nals;
}

}  // namespace h264

H264Packetizer::H264Packetizer(const Config& config)
    : config_(config),
      maxPayload_(std::max(config.maxPayloadSize, kMinPayloadSize)),
      sequence_(config.firstSequence) {}

std::vector<rtp::Packet> H264Packetizer::packetize(std::span<const uint8_t> accessUnit,
                                                   uint32_t timestamp) {
    std::vector<std::span<const uint8_t>> nals = h264::splitAnnexB(accessUnit);
    std::erase_if(nals, [](std::span<const uint8_t> nal) { return !worthSending(nal); });

    timestamp_ = timestamp;
    out_.clear();
    size_t i = 0;
    // Aggregate runs of the small units before the first slice (SPS, PPS,
    // SEI): a key frame then costs one packet for them instead of three.
    while (i < nals.size() && !isSlice(nals[i])) {
        size_t size = kStapHeader;
        size_t end = i;
        // The size field of a STAP-A unit has 16 bits, whatever the budget.
        while (end < nals.size() && !isSlice(nals[end]) && nals[end].size() <= UINT16_MAX &&
               size + kStapSizeField + nals[end].size() <= maxPayload_) {
            size += kStapSizeField + nals[end].size();
            ++end;
        }
        if (end - i >= 2) {
            addAggregate(std::span(nals).subspan(i, end - i));
            i = end;
        } else {
            addUnit(nals[i++]);
        }
    }
    for (; i < nals.size(); ++i) addUnit(nals[i]);
    if (!out_.empty()) out_.back().header.marker = true;
    return std::exchange(out_, {});
}

rtp::Packet& H264Packetizer::newPacket() {
    rtp::Packet& p = out_.emplace_back();
    p.header.payloadType = config_.payloadType;
    p.header.ssrc = config_.ssrc;
    p.header.timestamp = timestamp_;
    p.header.sequence = sequence_++;
    return p;
}

void H264Packetizer::addUnit(std::span<const uint8_t> nal) {
    if (nal.size() <= maxPayload_) {
        addSingle(nal);
    } else {
        addFragments(nal);
    }
}

void H264Packetizer::addSingle(std::span<const uint8_t> nal) { append(newPacket().payload, nal); }

void H264Packetizer::addAggregate(std::span<const std::span<const uint8_t>> nals) {
    uint8_t forbidden = 0;
    uint8_t nri = 0;
    size_t size = kStapHeader;
    for (auto nal : nals) {
        forbidden |= nal[0] & kForbiddenBit;
        nri = std::max<uint8_t>(nri, nal[0] & kNriMask);
        size += kStapSizeField + nal.size();
    }
    std::vector<uint8_t>& out = newPacket().payload;
    out.reserve(size);
    // RFC 6184 5.7.1: F is set when any unit has it, NRI is the highest.
    out.push_back(static_cast<uint8_t>(forbidden | nri | kTypeStapA));
    for (auto nal : nals) {
        out.push_back(static_cast<uint8_t>(nal.size() >> 8));
        out.push_back(static_cast<uint8_t>(nal.size() & 0xff));
        append(out, nal);
    }
}

void H264Packetizer::addFragments(std::span<const uint8_t> nal) {
    const uint8_t indicator =
        static_cast<uint8_t>((nal[0] & (kForbiddenBit | kNriMask)) | kTypeFuA);
    const uint8_t type = nalType(nal);
    const size_t chunk = maxPayload_ - kFuHeaders;
    // The NAL header is not sent: the FU indicator and header carry its bits.
    std::span<const uint8_t> rest = nal.subspan(1);
    // Equal fragments rather than full ones and a short tail, so that no
    // packet of the unit is much smaller than the others.
    const size_t count = (rest.size() + chunk - 1) / chunk;
    const size_t base = rest.size() / count;
    size_t longer = rest.size() % count;
    for (size_t k = 0; k < count; ++k) {
        size_t n = base + (k < longer ? 1 : 0);
        uint8_t header = type;
        if (k == 0) header |= kFuStart;
        if (k + 1 == count) header |= kFuEnd;
        std::vector<uint8_t>& out = newPacket().payload;
        out.reserve(kFuHeaders + n);
        out.push_back(indicator);
        out.push_back(header);
        append(out, rest.first(n));
        rest = rest.subspan(n);
    }
}

}  // namespace qr::rtc
