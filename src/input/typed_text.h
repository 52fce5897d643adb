// What a "text" event types, whatever injects it: the text decoded as
// UTF-8 (bytes that are not are skipped), at most a given number of
// characters, CR LF typed as one Return, each character as the keysym that
// types it (Return for CR and LF, Tab for tab; other control characters
// type nothing).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace qr::input {

// The keysym that types `rune` (an X11 / xkbcommon keysym); 0: not typed.
uint32_t typedKeysym(uint32_t rune);

// Calls `type` with the keysym of each character typed, in order, until
// `limit` characters were read or `type` returns false.
void forEachTypedKeysym(std::string_view text, size_t limit,
                        const std::function<bool(uint32_t keysym)>& type);

}  // namespace qr::input
