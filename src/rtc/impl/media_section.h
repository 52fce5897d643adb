// The video section of our offer and what the answer binds of it.
//
// The offer carries the full default format table (each format followed by
// its retransmission format), the RTCP feedback and header extensions a
// browser negotiates against, our stream and track ids, and the media and
// RTX SSRCs. The answer binds the first H.264 format with
// packetization-mode=1 in its own order (mode 0 cannot carry FU-A), the RTX
// format whose apt names it, and the header extension ids it kept.
#pragma once

#include <cstdint>
#include <string>

#include "rtc/impl/sdp.h"
#include "rtc/video_track.h"

namespace qr::rtc::media {

inline constexpr char kMidUri[] = "urn:ietf:params:rtp-hdrext:sdes:mid";
inline constexpr char kRtpStreamIdUri[] = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr char kRepairedRtpStreamIdUri[] =
    "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id";
inline constexpr char kTransportCcUri[] =
    "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01";
// The sender's wish for the receiver's playout delay (min and max, 10 ms
// units); a remote desktop wants every frame shown as soon as it is decoded.
inline constexpr char kPlayoutDelayUri[] =
    "http://www.webrtc.org/experiments/rtp-hdrext/playout-delay";

struct VideoOffer {
    std::string mid = "0";
    std::string streamId = "screen";
    std::string trackId = "video";
    std::string cname;
    uint32_t ssrc = 0;
    uint32_t rtxSsrc = 0;
};

// The section (transport lines and a=mid are added by sdp::write).
sdp::Section offerSection(const VideoOffer& offer);

// What the answer's video section binds: the first H.264 format with
// packetization-mode=1 in the answer's order, or else the first VP8 format.
// Unbound when the answer has no video section for our mid, rejected it
// (port 0), will not receive (sendonly, inactive) or kept neither.
struct Binding {
    bool bound = false;
    VideoCodec codec = VideoCodec::None;
    uint8_t payloadType = 0;
    int rtxPayloadType = -1;   // -1: the answer kept no RTX for it
    uint8_t midExtension = 0;  // header extension ids, 0 when not kept
    uint8_t transportCcExtension = 0;
    uint8_t playoutDelayExtension = 0;
    std::string mid;
};

Binding bind(const sdp::Description& answer, const std::string& mid);

// Test answer mode: the answer to an offered video section, receiving only,
// keeping the first H.264 format of the given packetization mode with its
// RTX format (or, when asked, the first VP8 format), and the mid and (when asked) transport-wide-cc
// extensions.
struct AnswerChoice {
    int packetizationMode = 1;
    bool keepTransportCc = true;
    // VP8: keep the first VP8 format instead (packetizationMode unused).
    VideoCodec codec = VideoCodec::H264;
};
sdp::Section answerSection(const sdp::Media& offered, const std::string& mid,
                           const AnswerChoice& choice);

// The first video section of a description, or nullptr.
const sdp::Media* findVideo(const sdp::Description& d, const std::string& mid);

}  // namespace qr::rtc::media
