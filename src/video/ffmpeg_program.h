// Finding the ffmpeg program and checking that it runs, once, at start-up.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace qr::video {

// Where resolveFFmpeg() looks besides the option's own value.
struct FFmpegPlaces {
    // The search path, directories separated by ':' (an empty one is the
    // working directory), as the program will be searched for when started.
    std::string searchPath;
    // The directory of the agent's executable; nullopt when unknown.
    std::optional<std::string> exeDir;

    // Our PATH (the system's default path when unset) and the directory of
    // /proc/self/exe.
    static FFmpegPlaces current();
};

// The program to run as ffmpeg for the value of the `ffmpeg` option. Any
// value but "" and "ffmpeg" is returned as it is. For those two: "ffmpeg"
// when an executable of that name is on the search path (the bare name, so
// that starting it searches the path again); else the first of "ffmpeg.exe"
// and "ffmpeg" beside the agent's executable that exists and is not a
// directory, as a joined path; else "ffmpeg".
std::string resolveFFmpeg(const std::string& option, const FFmpegPlaces& places);
std::string resolveFFmpeg(const std::string& option);

inline constexpr std::chrono::seconds kFFmpegProbeLimit{10};

// Runs `bin -version` ("ffmpeg" when `bin` is empty) with its standard
// streams on /dev/null and blocks until it exits: true exactly when it
// started and exited with status 0. A probe still running after `limit` is
// killed (with whatever it started) and reaped, and gives false, so a
// program that hangs cannot hold up start-up.
bool ffmpegAvailable(const std::string& bin,
                     std::chrono::steady_clock::duration limit = kFFmpegProbeLimit);

}  // namespace qr::video
