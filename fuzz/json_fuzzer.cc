// Remote input of the signaling connection and the ICE fetch: every text
// either decodes or fails cleanly, and what decodes re-encodes to JSON that
// decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signal/ice.h"
#include "signal/msg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto m = qr::signal::decodeMsg(text)) {
        std::string again = qr::signal::encodeMsg(*m);
        auto m2 = qr::signal::decodeMsg(again);
        if (!m2 || m2->Type != m->Type || m2->Session != m->Session || m2->Hosting != m->Hosting ||
            m2->Payload.text() != m->Payload.text() || m2->Error != m->Error)
            std::abort();
    }
    if (auto cfg = qr::json::decode<qr::signal::ICEConfig>(text)) {
        auto again = qr::json::decode<qr::signal::ICEConfig>(qr::json::encode(*cfg));
        if (!again || again->ICEServers.size() != cfg->ICEServers.size()) std::abort();
    }
    qr::signal::iceFromBody(text);
    return 0;
}
