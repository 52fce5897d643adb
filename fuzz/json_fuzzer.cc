// Remote input of the signaling connection, the ICE fetch and the data
// channels: every text either decodes or fails cleanly; what decodes
// re-encodes to JSON that decodes to the same record; the two rules for what
// may follow the value agree wherever both accept; a raw value's compact text
// reads back as itself; and every string that comes out is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/utf8.h"
#include "signal/ice.h"
#include "signal/msg.h"

namespace {

bool validUtf8(std::string_view s) {
    uint32_t rune = 0;
    for (size_t i = 0; i < s.size();) {
        size_t n = qr::json::utf8::runeLen(s, i, &rune);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

bool same(const qr::signal::Msg& a, const qr::signal::Msg& b) {
    return a.Type == b.Type && a.Session == b.Session && a.Password == b.Password &&
           a.Name == b.Name && a.Hosting == b.Hosting && a.TotpSecret == b.TotpSecret &&
           a.Totp == b.Totp && a.Payload.text() == b.Payload.text() && a.Error == b.Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto m = qr::signal::decodeMsg(text)) {
        if (!validUtf8(m->Type) || !validUtf8(m->Error) || !validUtf8(m->Payload.text()))
            std::abort();
        std::string again = qr::signal::encodeMsg(*m);
        auto m2 = qr::signal::decodeMsg(again);
        if (!m2 || !same(*m, *m2)) std::abort();
        if (!m->Payload.empty()) {
            auto raw = qr::json::Raw::fromText(m->Payload.text());
            if (!raw || raw->text() != m->Payload.text()) std::abort();
        }
    }
    if (auto strict = qr::json::decode<qr::signal::Msg>(text)) {
        auto first = qr::signal::decodeMsg(text);
        if (!first || !same(*strict, *first)) std::abort();
    }
    if (auto cfg = qr::json::decode<qr::signal::ICEConfig>(text)) {
        auto again = qr::json::decode<qr::signal::ICEConfig>(qr::json::encode(*cfg));
        if (!again || again->ICEServers.size() != cfg->ICEServers.size()) std::abort();
    }
    if (auto v = qr::json::parse(text, qr::json::Rest::Ignored)) {
        auto w = qr::json::parse(qr::json::write(*v));
        if (!w || !(*w == *v)) std::abort();
    }
    qr::signal::iceFromBody(text);
    return 0;
}
