// VP8 RTP payloads as they come from the network: the descriptor parser
// stays inside its input, a frame put together from them holds only their
// bytes, and whatever the packetiser writes reads back as the same frame.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtc/impl/vp8_depacketizer.h"
#include "rtc/impl/vp8_packetizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qr::rtc;
    std::span<const uint8_t> bytes(data, size);
    if (auto d = vp8::parseDescriptor(bytes)) {
        if (d->payload.empty() || d->payload.data() < data ||
            d->payload.data() + d->payload.size() != data + size)
            __builtin_trap();
        if (d->pictureId > 0x7fff || d->partition > 7) __builtin_trap();
    }
    // The input cut into packets at every 37th byte.
    std::vector<std::span<const uint8_t>> pieces;
    for (size_t at = 0; at < size; at += 37)
        pieces.push_back(bytes.subspan(at, std::min<size_t>(37, size - at)));
    if (auto f = vp8::assembleFrame(pieces))
        if (f->size() > size) __builtin_trap();
    // The input as a frame, packetised with a budget taken from it.
    size_t budget = size ? 5 + data[0] * 8 : 1200;
    Vp8Packetizer p({96, 1, 0, static_cast<uint16_t>(size), budget});
    auto packets = p.packetize(bytes, 0);
    std::vector<std::span<const uint8_t>> payloads;
    for (const auto& pk : packets) {
        if (pk.payload.size() > std::max<size_t>(budget, Vp8Packetizer::kMinPayloadSize))
            __builtin_trap();
        payloads.emplace_back(pk.payload);
    }
    auto again = vp8::assembleFrame(payloads);
    if (size == 0) {
        if (again) __builtin_trap();
    } else if (!again || std::vector<uint8_t>(bytes.begin(), bytes.end()) != *again) {
        __builtin_trap();
    }
    return 0;
}
