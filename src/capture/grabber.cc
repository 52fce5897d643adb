#include "capture/grabber.h"

namespace qr::capture {

Error Grabber::grabView(int64_t display, const PixelUse& use) {
    auto shot = grab(display);
    if (!shot) return shot.error();
    use(viewOf(**shot));
    return {};
}

}  // namespace qr::capture
