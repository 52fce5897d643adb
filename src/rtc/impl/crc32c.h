// CRC32c (Castagnoli, reflected polynomial 0x82f63b78) as SCTP uses it:
// initial value ~0, final inversion, stored least significant byte first.
//
// compute() takes the SSE4.2 crc32 instruction where the CPU has it, chosen
// once at run time, and a slicing-by-8 table everywhere else; both are
// exposed so that tests and benchmarks can hold one against the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qr::rtc::crc32c {

// The finished checksum of `len` bytes.
uint32_t compute(const uint8_t* data, size_t len);

// The same, always from the table.
uint32_t computeTable(const uint8_t* data, size_t len);

// Whether computeHardware() may be called on this CPU.
bool hasHardware();

// The same from the crc32 instruction; only where hasHardware() is true.
uint32_t computeHardware(const uint8_t* data, size_t len);

// Fills in the checksum field of a common SCTP header at the start of
// `packet` (bytes 8-11, whatever they held). Packets shorter than the
// header are left alone.
void sealSctp(uint8_t* packet, size_t len);

// Whether the checksum field of `packet` matches its contents; false for a
// packet shorter than the common header.
bool checkSctp(const uint8_t* packet, size_t len);

}  // namespace qr::rtc::crc32c
