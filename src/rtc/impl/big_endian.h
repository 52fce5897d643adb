// Big-endian (network order) fields in byte buffers, as the RTP, RTCP and
// DCEP wire formats write them. Readers take a std::span<const uint8_t> or
// a std::string_view and do not check bounds: the caller has checked the
// length. Writers append to a std::vector<uint8_t> or a std::string.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr::rtc::big_endian {

template <class Bytes>
uint16_t read16(const Bytes& b, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 |
                                 static_cast<uint8_t>(b[at + 1]));
}

template <class Bytes>
uint32_t read24(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) << 16 | read16(b, at + 1);
}

template <class Bytes>
uint32_t read32(const Bytes& b, size_t at) {
    return static_cast<uint32_t>(read16(b, at)) << 16 | read16(b, at + 2);
}

template <class Out>
void append16(Out& out, uint16_t v) {
    using Byte = typename Out::value_type;
    out.push_back(static_cast<Byte>(v >> 8));
    out.push_back(static_cast<Byte>(v & 0xff));
}

template <class Out>
void append32(Out& out, uint32_t v) {
    append16(out, static_cast<uint16_t>(v >> 16));
    append16(out, static_cast<uint16_t>(v & 0xffff));
}

}  // namespace qr::rtc::big_endian
