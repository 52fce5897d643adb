#include "video/encoder.h"

namespace qr::vencode {

Result<EncoderPtr> New(int64_t, int64_t) { return Error(kNoEncoderText); }

bool available() {
    // Any even size does for the probe.
    auto probe = New(640, 480);
    if (!probe) return false;
    if (*probe) (*probe)->close();
    return true;
}

}  // namespace qr::vencode
