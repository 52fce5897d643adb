#include "input/typed_text.h"

#include <xkbcommon/xkbcommon-keysyms.h>
#include <xkbcommon/xkbcommon.h>

#include "json/utf8.h"

namespace qr::input {

uint32_t typedKeysym(uint32_t rune) {
    if (rune == '\n' || rune == '\r') return XKB_KEY_Return;
    if (rune == '\t') return XKB_KEY_Tab;
    if (rune < 0x20 || (rune >= 0x7f && rune < 0xa0)) return 0;
    return xkb_utf32_to_keysym(rune);
}

void forEachTypedKeysym(std::string_view text, size_t limit,
                        const std::function<bool(uint32_t keysym)>& type) {
    size_t typed = 0;
    uint32_t prev = 0;
    for (size_t i = 0; i < text.size() && typed < limit;) {
        uint32_t c = 0;
        size_t n = json::utf8::runeLen(text, i, &c);
        if (n == 0) {  // not UTF-8: skipped
            ++i;
            continue;
        }
        i += n;
        ++typed;
        const bool crlf = prev == '\r' && c == '\n';
        prev = c;
        if (crlf) continue;
        if (uint32_t sym = typedKeysym(c); sym && !type(sym)) return;
    }
}

}  // namespace qr::input
