#include "rtc/impl/vp8_depacketizer.h"

namespace qr::rtc::vp8 {

std::optional<Descriptor> parseDescriptor(std::span<const uint8_t> p) {
    Descriptor d;
    size_t i = 0;
    auto next = [&]() -> std::optional<uint8_t> {
        if (i >= p.size()) return std::nullopt;
        return p[i++];
    };
    auto first = next();
    if (!first) return std::nullopt;
    d.nonReference = (*first & 0x20) != 0;
    d.start = (*first & 0x10) != 0;
    d.partition = *first & 0x07;
    if (*first & 0x80) {
        auto ext = next();
        if (!ext) return std::nullopt;
        if (*ext & 0x80) {  // I
            auto b = next();
            if (!b) return std::nullopt;
            if (*b & 0x80) {  // M
                auto low = next();
                if (!low) return std::nullopt;
                d.longPictureId = true;
                d.pictureId = ((*b & 0x7f) << 8) | *low;
            } else {
                d.pictureId = *b & 0x7f;
            }
        }
        if (*ext & 0x40) {  // L
            auto b = next();
            if (!b) return std::nullopt;
            d.tl0PicIdx = *b;
        }
        if (*ext & 0x30) {  // T or K: one byte holds both
            auto b = next();
            if (!b) return std::nullopt;
            if (*ext & 0x20) d.temporalId = *b >> 6;
            if (*ext & 0x10) d.keyIdx = *b & 0x1f;
        }
    }
    if (i >= p.size()) return std::nullopt;
    d.payload = p.subspan(i);
    return d;
}

std::optional<std::vector<uint8_t>> assembleFrame(
    const std::vector<std::span<const uint8_t>>& payloads) {
    std::vector<uint8_t> frame;
    std::optional<int> pictureId;
    for (size_t k = 0; k < payloads.size(); ++k) {
        auto d = parseDescriptor(payloads[k]);
        if (!d) return std::nullopt;
        if (k == 0 && (!d->start || d->partition != 0)) return std::nullopt;
        if (pictureId && *pictureId != d->pictureId) return std::nullopt;
        pictureId = d->pictureId;
        frame.insert(frame.end(), d->payload.begin(), d->payload.end());
    }
    if (frame.empty()) return std::nullopt;
    return frame;
}

}  // namespace qr::rtc::vp8
