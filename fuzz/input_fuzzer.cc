// Remote input of the "input" channel: a message either decodes to an
// Event or fails cleanly, and a decoded Event survives its own encoding.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "input/event.h"
#include "json/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto e = qr::input::decodeEvent(bytes);
    if (!e) return 0;
    for (double d : {e->X, e->Y, e->Dx, e->Dy})
        if (!std::isfinite(d)) std::abort();
    auto again = qr::input::decodeEvent(qr::json::encode(*e));
    if (!again || again->T != e->T || again->X != e->X || again->Y != e->Y ||
        again->Button != e->Button || again->Dx != e->Dx || again->Dy != e->Dy ||
        again->Code != e->Code || again->Down != e->Down || again->N != e->N ||
        again->Text != e->Text)
        std::abort();
    return 0;
}
