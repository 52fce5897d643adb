// The remote description as it comes from the network: JSON payload, SDP
// text, transport attributes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "rtc/impl/ice_url.h"
#include "rtc/impl/media_section.h"
#include "rtc/impl/sdp.h"
#include "rtc/peer_connection.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto d = qr::rtc::sdp::parse(text);
    if (d.ok()) {
        // The answer's video binding, and our test answer to it as an offer.
        auto b = qr::rtc::media::bind(*d, "0");
        if (b.bound && (b.payloadType > 127 || b.rtxPayloadType > 127)) __builtin_trap();
        if (const auto* v = qr::rtc::media::findVideo(*d, "0"))
            (void)qr::rtc::media::answerSection(*v, "0", {});
        auto t = qr::rtc::sdp::readTransport(*d);
        if (t.ok()) {
            // What we read must describe itself consistently.
            if (t->iceUfrag.empty() || t->icePwd.empty() || t->fingerprint.empty())
                __builtin_trap();
            if (qr::rtc::sdp::formatFingerprint(t->fingerprint).size() !=
                t->fingerprint.size() * 3 - 1)
                __builtin_trap();
        }
    }
    if (auto desc = qr::rtc::decodeDescription(text)) {
        auto again = qr::rtc::decodeDescription(qr::rtc::encodeDescription(*desc));
        if (!again || again->type != desc->type) __builtin_trap();
        (void)qr::rtc::sdp::parse(desc->sdp);
    }
    if (auto c = qr::rtc::decodeCandidate(text)) (void)qr::rtc::encodeCandidate(*c);
    (void)qr::rtc::parseIceUrl(text);
    return 0;
}
