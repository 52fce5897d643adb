#include "video/access_unit_cutter.h"

#include <string.h>

#include <algorithm>
#include <utility>

#include "base/log.h"

namespace qr::video {
namespace {

constexpr size_t kMarkerSize = sizeof kAudMarker;
constexpr size_t npos = static_cast<size_t>(-1);

// The first delimiter at or after `from`; memmem is glibc's two-way search,
// linear in the bytes looked at.
size_t findMarker(const std::vector<uint8_t>& buf, size_t from) {
    if (from >= buf.size()) return npos;
    const void* hit = ::memmem(buf.data() + from, buf.size() - from, kAudMarker, kMarkerSize);
    if (!hit) return npos;
    return static_cast<size_t>(static_cast<const uint8_t*>(hit) - buf.data());
}

// Where a search may resume once the bytes before `end` have been looked
// at: a delimiter may still start in the last four of them.
size_t resumeAt(size_t end) { return end >= kMarkerSize - 1 ? end - (kMarkerSize - 1) : 0; }

}  // namespace

AccessUnitCutter::AccessUnitCutter(size_t cap) : cap_(std::max(cap, kMarkerSize)) {
    pending_.reserve(std::min(kPendingReserve, cap_ + kPendingReserve));
}

bool AccessUnitCutter::feed(std::span<const uint8_t> bytes, const Sink& sink) {
    if (stopped_) return false;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    // Everything before `front` is cut or dropped; erased once, at the end.
    size_t front = 0;
    for (;;) {
        if (!aligned_) {
            size_t first = findMarker(pending_, std::max(front, scanned_));
            if (first == npos) {
                scanned_ = std::max(front, resumeAt(pending_.size()));
                break;
            }
            front = first;  // bytes before the first delimiter are dropped
            aligned_ = true;
            scanned_ = first + kMarkerSize;
        }
        size_t next = findMarker(pending_, std::max(front + kMarkerSize, scanned_));
        if (next == npos) {
            scanned_ = std::max(front + kMarkerSize, resumeAt(pending_.size()));
            break;
        }
        size_t unitStart = std::exchange(front, next);
        scanned_ = next + kMarkerSize;
        if (next - unitStart > cap_) {
            // Whole already, but over the cap all the same: a smaller read
            // would have dropped it on the way.
            warnOversize();
            continue;
        }
        // The one copy of this access unit.
        std::vector<uint8_t> unit(pending_.begin() + static_cast<std::ptrdiff_t>(unitStart),
                                  pending_.begin() + static_cast<std::ptrdiff_t>(next));
        if (!sink(std::move(unit))) {
            stopped_ = true;
            pending_.clear();
            return false;
        }
    }
    if (front > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(front));
        scanned_ -= std::min(scanned_, front);
    }
    // An access unit of at most cap_ bytes with the first four bytes of the
    // next delimiter behind it is still kept whole.
    if (pending_.size() > cap_ + (kMarkerSize - 1)) {
        warnOversize();
        pending_.erase(pending_.begin(), pending_.end() - (kMarkerSize - 1));
        aligned_ = false;
        scanned_ = 0;
    }
    return true;
}

void AccessUnitCutter::warnOversize() {
    if (warned_) return;
    warned_ = true;
    log::line("warning: ffmpeg access unit over 16 MiB, dropped");
}

}  // namespace qr::video
