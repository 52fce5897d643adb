// Cutting ffmpeg's H.264 Annex B output into access units.
//
// Every access unit opens with an access unit delimiter written with a
// four-byte start code, so the cutter looks for the five bytes
// 00 00 00 01 09 and nothing else: three-byte start codes and the other NAL
// units inside an access unit are not looked at. An access unit is handed
// out only once the delimiter of the next one has arrived, so the stream
// lags by one frame; bytes before the first delimiter are dropped, and the
// unfinished last access unit of a stream that ends is never handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qr::video {

// The access unit delimiter's start code and NAL header (type 9).
inline constexpr uint8_t kAudMarker[5] = {0x00, 0x00, 0x00, 0x01, 0x09};

// The initial capacity of the pending bytes, and the most they may hold.
inline constexpr size_t kPendingReserve = 1'048'576;
inline constexpr size_t kPendingCap = size_t{16} * 1'048'576;

class AccessUnitCutter {
  public:
    // Gets each access unit, a copy of its own with the delimiter at its
    // front; returns false to stop cutting for good.
    using Sink = std::function<bool(std::vector<uint8_t>&& accessUnit)>;

    // An access unit longer than `cap` bytes never reaches the sink,
    // however the stream is split into reads: when the pending bytes grow
    // past `cap` plus the four bytes of a delimiter split across reads, all
    // but those last four are dropped. The first such unit logs
    // "warning: ffmpeg access unit over 16 MiB, dropped".
    explicit AccessUnitCutter(size_t cap = kPendingCap);

    // Appends `bytes` and hands out every access unit they complete, in
    // order. False once the sink has asked to stop (this call's remaining
    // units are not cut, and later calls do nothing).
    bool feed(std::span<const uint8_t> bytes, const Sink& sink);

    // The bytes kept for the next call (for tests).
    size_t pending() const { return pending_.size(); }
    // Whether the cap has been passed at least once.
    bool overflowed() const { return warned_; }

  private:
    void warnOversize();

    size_t cap_;
    std::vector<uint8_t> pending_;
    // pending_ starts with a delimiter.
    bool aligned_ = false;
    // No delimiter starts before this offset, other than the one at the
    // front when aligned_: the next search resumes here.
    size_t scanned_ = 0;
    bool warned_ = false;
    bool stopped_ = false;
};

}  // namespace qr::video
