// Physical key names of the viewer (the browser's KeyboardEvent.code values:
// "KeyA", "Enter", "ShiftLeft", "F5", ...) and the Linux evdev scan codes of
// the same keys. The key is named by its place on the keyboard, not by what
// it types, so the layout of the machine that receives it decides the
// character, as it would for a keyboard plugged into that machine.
#pragma once

#include <optional>
#include <string_view>

namespace qr::input {

// The evdev scan code (KEY_* of linux/input-event-codes.h) of a key name;
// nullopt for a name that is not in the table. Names match exactly.
std::optional<int> evdevScanCode(std::string_view code);

}  // namespace qr::input
