// H.264 encoded in-process with libx264, behind the encoder interface
// (encoder.h): preset ultrafast with tune zerolatency (no lookahead, no
// B-frames, slice threads: one slice per thread, up to kMaxX264Threads and
// the cores), constrained baseline, Annex B with an access unit delimiter
// and, on every IDR, the SPS and PPS in front. Rate control is ABR with a
// VBV of max rate = target and a buffer of 1.5 frame intervals, so that no
// frame holds much more than its share of the link. Scene cuts make no key
// frame; key frames come when forced and every kKeyFrameSafetyInterval.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "video/encoder.h"

namespace qr::video {

inline constexpr int kMaxX264Threads = 8;

// The threads (and slices) an encoder of height h gets: the cores, at most
// kMaxX264Threads and one per row of macroblocks.
int x264Threads(int64_t h);

// An encoder for frames of w x h, or "h264 encoder: <why>".
Result<vencode::EncoderPtr> newX264Encoder(int64_t w, int64_t h, const vencode::Settings& settings);

}  // namespace qr::video
