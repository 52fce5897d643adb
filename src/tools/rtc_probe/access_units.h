// Cuts an Annex B H.264 stream into access units at its access unit
// delimiters, the form ffmpeg's `-bsf:v h264_metadata=aud=insert` writes
// (every access unit begins with 00 00 00 01 09). For the probe's video
// mode and the benchmarks that feed a file's units to a track.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace qr::rtc::probe {

// The access units of `stream`, each beginning at a delimiter NAL unit
// (nal_unit_type 9) behind a 4-byte start code and running to the next one
// or the end; bytes before the first delimiter belong to the first unit.
// Empty when the stream has no delimiter. The spans point into `stream`.
std::vector<std::span<const uint8_t>> splitAccessUnits(std::span<const uint8_t> stream);

}  // namespace qr::rtc::probe
