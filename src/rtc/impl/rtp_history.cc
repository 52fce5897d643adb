#include "rtc/impl/rtp_history.h"

#include <algorithm>

namespace qr::rtc {

RtpHistory::RtpHistory(size_t capacity, int64_t maxAgeNs)
    : ring_(std::max<size_t>(capacity, 1)), maxAgeNs_(maxAgeNs) {}

void RtpHistory::store(const rtp::Packet& packet, int64_t nowNs) {
    Entry& e = ring_[packet.header.sequence % ring_.size()];
    if (!e.used) ++count_;
    e.used = true;
    e.storedNs = nowNs;
    e.packet.header = packet.header;
    e.packet.payload.assign(packet.payload.begin(), packet.payload.end());
}

const rtp::Packet* RtpHistory::find(uint16_t sequence, int64_t nowNs) const {
    const Entry& e = ring_[sequence % ring_.size()];
    if (!e.used || e.packet.header.sequence != sequence) return nullptr;
    if (nowNs - e.storedNs > maxAgeNs_) return nullptr;
    return &e.packet;
}

rtp::Packet makeRtx(const rtp::Packet& original, uint8_t rtxPayloadType, uint32_t rtxSsrc,
                    uint16_t rtxSequence) {
    rtp::Packet p;
    p.header = original.header;
    p.header.payloadType = rtxPayloadType;
    p.header.ssrc = rtxSsrc;
    p.header.sequence = rtxSequence;
    p.payload.resize(original.payload.size() + 2);
    p.payload[0] = static_cast<uint8_t>(original.header.sequence >> 8);
    p.payload[1] = static_cast<uint8_t>(original.header.sequence & 0xff);
    std::copy(original.payload.begin(), original.payload.end(), p.payload.begin() + 2);
    return p;
}

}  // namespace qr::rtc
