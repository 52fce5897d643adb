// A real H.264 stream for tests and benchmarks: ffmpeg's testsrc2 pattern
// encoded by libx264 in the form the agent's pipeline writes (Annex B,
// baseline profile, an access unit delimiter in front of every access unit),
// written to a file by Debian's ffmpeg from PATH.
//
//   H264Stream s;
//   s.width = 1600; s.height = 900; s.frames = 60; s.slices = 4;
//   Result<std::vector<uint8_t>> bytes = encodeH264(s, dir.file("s.h264"));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qr::testsupport {

struct H264Stream {
    int width = 320;
    int height = 240;
    int fps = 30;
    int frames = 30;
    // Slices per frame (-x264-params slices=N); 0 leaves it to libx264.
    int slices = 0;
    // Frames from one key frame to the next (-g); 0 leaves it to ffmpeg.
    int gop = 0;
    // -preset veryfast -tune zerolatency, as the agent's encoder runs.
    bool lowLatency = false;
    // How long ffmpeg may take.
    std::chrono::seconds timeout{120};
};

// The ffmpeg command line (argv) that writes `s` to `path`.
std::vector<std::string> h264Command(const H264Stream& s, const std::string& path);

// Runs that command; an error holds ffmpeg's standard error.
Error encodeH264File(const H264Stream& s, const std::string& path);

// encodeH264File(), then the file's bytes.
Result<std::vector<uint8_t>> encodeH264(const H264Stream& s, const std::string& path);

}  // namespace qr::testsupport
