#include "rtc/impl/crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace qr::rtc::crc32c {
namespace {

constexpr uint32_t kPolynomial = 0x82f63b78;
constexpr size_t kHeaderSize = 12;
constexpr size_t kChecksumAt = 8;

using Tables = std::array<std::array<uint32_t, 256>, 8>;

// tables[k][b]: the CRC of byte b followed by k zero bytes, so that eight
// lookups advance the CRC by eight bytes at once.
constexpr Tables makeTables() {
    Tables t{};
    for (uint32_t b = 0; b < 256; ++b) {
        uint32_t c = b;
        for (int i = 0; i < 8; ++i) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
        t[0][b] = c;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t b = 0; b < 256; ++b) t[k][b] = (t[k - 1][b] >> 8) ^ t[0][t[k - 1][b] & 0xff];
    return t;
}

constexpr Tables kTables = makeTables();

uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t updateTable(uint32_t crc, const uint8_t* p, size_t len) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the table walk reads little-endian");
    while (len >= 8) {
        uint32_t lo = load32(p) ^ crc;
        uint32_t hi = load32(p + 4);
        crc = kTables[7][lo & 0xff] ^ kTables[6][(lo >> 8) & 0xff] ^ kTables[5][(lo >> 16) & 0xff] ^
              kTables[4][lo >> 24] ^ kTables[3][hi & 0xff] ^ kTables[2][(hi >> 8) & 0xff] ^
              kTables[1][(hi >> 16) & 0xff] ^ kTables[0][hi >> 24];
        p += 8;
        len -= 8;
    }
    while (len-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xff];
    return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t updateHardware(uint32_t crc, const uint8_t* p,
                                                          size_t len) {
    uint64_t c = crc;
    while (len >= 8) {
        uint64_t v;
        std::memcpy(&v, p, sizeof v);
        c = _mm_crc32_u64(c, v);
        p += 8;
        len -= 8;
    }
    auto c32 = static_cast<uint32_t>(c);
    while (len-- > 0) c32 = _mm_crc32_u8(c32, *p++);
    return c32;
}
#endif

using Update = uint32_t (*)(uint32_t, const uint8_t*, size_t);

Update pickUpdate() {
#if defined(__x86_64__)
    if (__builtin_cpu_supports("sse4.2")) return &updateHardware;
#endif
    return &updateTable;
}

Update update() {
    static const Update chosen = pickUpdate();
    return chosen;
}

// The unfinished CRC of an SCTP packet with its checksum field taken as zero.
uint32_t sctpCrc(const uint8_t* packet, size_t len) {
    static constexpr uint8_t kZero[4] = {};
    Update u = update();
    uint32_t crc = u(0xffffffff, packet, kChecksumAt);
    crc = u(crc, kZero, sizeof kZero);
    return u(crc, packet + kHeaderSize, len - kHeaderSize);
}

}  // namespace

uint32_t compute(const uint8_t* data, size_t len) { return ~update()(0xffffffff, data, len); }

uint32_t computeTable(const uint8_t* data, size_t len) {
    return ~updateTable(0xffffffff, data, len);
}

bool hasHardware() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("sse4.2");
#else
    return false;
#endif
}

uint32_t computeHardware(const uint8_t* data, size_t len) {
#if defined(__x86_64__)
    return ~updateHardware(0xffffffff, data, len);
#else
    return computeTable(data, len);
#endif
}

void sealSctp(uint8_t* packet, size_t len) {
    if (len < kHeaderSize) return;
    uint32_t crc = ~sctpCrc(packet, len);
    for (size_t i = 0; i < 4; ++i) packet[kChecksumAt + i] = static_cast<uint8_t>(crc >> (8 * i));
}

bool checkSctp(const uint8_t* packet, size_t len) {
    if (len < kHeaderSize) return false;
    uint32_t crc = ~sctpCrc(packet, len);
    uint32_t stored = 0;
    for (size_t i = 0; i < 4; ++i) stored |= uint32_t{packet[kChecksumAt + i]} << (8 * i);
    return crc == stored;
}

}  // namespace qr::rtc::crc32c
