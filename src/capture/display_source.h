// Which display the viewer watches now, as the capture loops ask for it at
// every tick.
#pragma once

#include <cstdint>

namespace qr::capture {

// May be called from any thread; returns at once, without waiting on the
// network or a lock held across I/O.
class DisplaySource {
  public:
    virtual ~DisplaySource() = default;
    // The display index as stored (unchecked).
    virtual int64_t curDisplay() = 0;
};

}  // namespace qr::capture
