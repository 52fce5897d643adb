// One grab fitted to a stream and converted to I420, the input of the
// H.264 back ends (ffmpeg's pipe and libx264 in-process): the grabber's
// view (the X server's segment where it lends it) scaled to the width cap
// with even sizes and converted by libyuv band by band as it is scaled,
// into a picture the caller keeps from frame to frame.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "capture/grabber.h"
#include "video/i420.h"

namespace qr::video {

// Grabs `display` into `picture` (its buffers reused when of the size):
// true when made; false when memory ran out (this tick is lost, the next
// may fare better); the grab's error when it failed. The picture is
// unspecified unless true.
Result<bool> grabI420(capture::Grabber& grabber, int64_t display, int64_t maxWidth, I420& picture);

}  // namespace qr::video
