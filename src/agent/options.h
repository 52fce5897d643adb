// The agent's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/build_settings.h"
#include "capture/scale.h"

namespace qr::agent {

struct Options {
    std::string server;
    int64_t display = 0;
    int64_t fps = 8;
    int64_t quality = 55;
    int64_t maxWidth = capture::kDefaultMaxWidth;
    std::string codec;
    std::string ffmpeg;
    std::string ffmpegEncoder;
    std::string h264Backend;  // "auto", "vt" or "ffmpeg"
    int64_t maxBitrateKbps = 20'000;
    std::string consent;
    std::string allow;
    std::string recvDir;
    std::string pullDir;
    std::string record;
    bool hosting = false;
    std::string name;
    std::string id;
    std::string password;
    bool twoFactor = false;
    bool install = false;
    bool uninstall = false;
};

struct ParsedOptions {
    enum class Outcome { Run, Exit } outcome = Outcome::Run;
    int status = 0;          // for Exit
    std::string stderrText;  // for Exit: what goes to standard error
    Options options;
};

// Parses the arguments after the program name. A bad option gives Exit with
// status 2 and the parser's message plus the usage listing; "-h"/"-help"
// give Exit with status 0 and the usage listing.
//
// Values refused like an unparsable value: a `consent` other than "auto",
// "prompt" and "allow" (a misspelling must not admit viewers without
// asking), an `fps` above 1,000,000,000 (the frame period would be 0), an
// `h264-backend` other than "auto", "vt" and "ffmpeg", and a `max-bitrate`
// below the encoder's floor of 150 kbit/s.
ParsedOptions parseOptions(const std::string& program, const std::vector<std::string>& args);

}  // namespace qr::agent
