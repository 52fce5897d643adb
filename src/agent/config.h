// What start-up settles once for the whole process: identity, ICE servers,
// the video path, consent mode, capabilities and capture settings. Built by
// prepare() and never changed afterwards; a change needs a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "capture/scale.h"
#include "consent/admission.h"
#include "rtc/peer_connection.h"
#include "session/peer_session.h"
#include "session/settings.h"

namespace qr::agent {

struct AgentConfig {
    // The signaling server base URL, as given.
    std::string serverBase;
    // What the agent registers under: the device ID in hosting mode, the
    // 9-digit access code in one-off mode.
    std::string accessCode;
    // Hosting mode only (empty otherwise).
    std::string password;
    std::string name;
    std::string totpSecret;
    bool hosting = false;
    std::vector<rtc::IceServer> ice;
    session::Codec codec = session::Codec::Jpeg;
    session::H264Backend h264Backend = session::H264Backend::None;
    std::string ffmpegBin;
    std::string ffmpegEncoder;
    consent::ConsentMode consentMode = consent::ConsentMode::Prompt;
    session::Capabilities caps;
    // Session recording directory; empty: no recording.
    std::string recordDir;
    // The display captured first (unchecked).
    int64_t display = 0;
    int64_t fps = 8;  // at least 1
    std::chrono::nanoseconds frameGap{125'000'000};
    int64_t quality = 55;
    int64_t maxWidth = capture::kDefaultMaxWidth;
    // The bit rate ceiling of the bandwidth estimate and the in-process
    // encoders, bits per second.
    int64_t maxBitrate = 20'000'000;

    // What every peer connection is made with.
    session::Settings peerSettings() const {
        session::Settings s;
        s.ice = ice;
        s.codec = codec;
        s.backend = h264Backend;
        s.caps = caps;
        s.jpeg.maxWidth = maxWidth;
        s.jpeg.quality = quality;
        s.jpeg.frameGap = frameGap;
        s.recording = !recordDir.empty();
        s.maxBitrate = maxBitrate;
        return s;
    }
};

}  // namespace qr::agent
