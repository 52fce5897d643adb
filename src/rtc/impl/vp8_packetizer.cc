#include "rtc/impl/vp8_packetizer.h"

#include <algorithm>

namespace qr::rtc {
namespace {

constexpr uint8_t kExtended = 0x80;  // X
constexpr uint8_t kStart = 0x10;     // S
constexpr uint8_t kPidMask = 0x07;
constexpr uint8_t kPictureIdPresent = 0x80;  // I
constexpr uint8_t kLongPictureId = 0x80;     // M
constexpr uint16_t kPictureIdMask = 0x7fff;

// The frame tag is three bytes; a key frame adds the start code and its
// dimensions (seven more) before the first partition's data.
constexpr size_t kTagSize = 3;
constexpr size_t kKeyFrameHeader = 7;

}  // namespace

namespace vp8 {

bool isKeyFrame(std::span<const uint8_t> frame) { return !frame.empty() && (frame[0] & 1) == 0; }

std::vector<std::span<const uint8_t>> partitions(std::span<const uint8_t> frame) {
    if (frame.empty()) return {};
    if (frame.size() < kTagSize) return {frame};
    const uint32_t firstSize = (static_cast<uint32_t>(frame[0]) >> 5) |
                               (static_cast<uint32_t>(frame[1]) << 3) |
                               (static_cast<uint32_t>(frame[2]) << 11);
    const size_t header = kTagSize + (isKeyFrame(frame) ? kKeyFrameHeader : 0);
    const size_t firstEnd = header + firstSize;
    if (firstEnd >= frame.size()) return {frame};
    return {frame.first(firstEnd), frame.subspan(firstEnd)};
}

}  // namespace vp8

Vp8Packetizer::Vp8Packetizer(const Config& config)
    : config_(config),
      maxPayload_(std::max(config.maxPayloadSize, kMinPayloadSize)),
      sequence_(config.firstSequence),
      pictureId_(config.firstPictureId & kPictureIdMask) {}

std::vector<rtp::Packet> Vp8Packetizer::packetize(std::span<const uint8_t> frame,
                                                  uint32_t timestamp) {
    std::vector<rtp::Packet> out;
    const size_t chunk = maxPayload_ - vp8::kDescriptorSize;
    auto parts = vp8::partitions(frame);
    for (size_t index = 0; index < parts.size(); ++index) {
        std::span<const uint8_t> part = parts[index];
        const auto pid = static_cast<uint8_t>(std::min<size_t>(index, kPidMask));
        for (size_t at = 0; at < part.size(); at += chunk) {
            std::span<const uint8_t> piece = part.subspan(at, std::min(chunk, part.size() - at));
            rtp::Packet p;
            p.header.payloadType = config_.payloadType;
            p.header.ssrc = config_.ssrc;
            p.header.sequence = sequence_++;
            p.header.timestamp = timestamp;
            p.payload.reserve(vp8::kDescriptorSize + piece.size());
            p.payload.push_back(static_cast<uint8_t>(kExtended | (at == 0 ? kStart : 0) | pid));
            p.payload.push_back(kPictureIdPresent);
            p.payload.push_back(static_cast<uint8_t>(kLongPictureId | (pictureId_ >> 8)));
            p.payload.push_back(static_cast<uint8_t>(pictureId_ & 0xff));
            p.payload.insert(p.payload.end(), piece.begin(), piece.end());
            out.push_back(std::move(p));
        }
    }
    if (out.empty()) return out;
    out.back().header.marker = true;
    pictureId_ = static_cast<uint16_t>((pictureId_ + 1) & kPictureIdMask);
    return out;
}

}  // namespace qr::rtc
