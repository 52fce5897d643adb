// The key table: names as the browser sends them, to Linux scan codes.
#include "input/key_codes.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

namespace qr::input {
namespace {

TEST(KeyCodes, NamesGiveTheScanCodesOfTheirKeys) {
    struct Case {
        const char* code;
        int scan;
    };
    for (Case c : {
             Case{"KeyA", KEY_A},
             Case{"KeyZ", KEY_Z},
             Case{"KeyY", KEY_Y},
             Case{"Digit0", KEY_0},
             Case{"Digit1", KEY_1},
             Case{"Enter", KEY_ENTER},
             Case{"Escape", KEY_ESC},
             Case{"Backspace", KEY_BACKSPACE},
             Case{"Tab", KEY_TAB},
             Case{"Space", KEY_SPACE},
             Case{"ShiftLeft", KEY_LEFTSHIFT},
             Case{"ShiftRight", KEY_RIGHTSHIFT},
             Case{"ControlLeft", KEY_LEFTCTRL},
             Case{"AltRight", KEY_RIGHTALT},
             Case{"MetaLeft", KEY_LEFTMETA},
             Case{"OSLeft", KEY_LEFTMETA},
             Case{"F1", KEY_F1},
             Case{"F5", KEY_F5},
             Case{"F10", KEY_F10},
             Case{"F11", KEY_F11},
             Case{"F12", KEY_F12},
             Case{"F24", KEY_F24},
             Case{"ArrowUp", KEY_UP},
             Case{"PageDown", KEY_PAGEDOWN},
             Case{"Delete", KEY_DELETE},
             Case{"Backquote", KEY_GRAVE},
             Case{"Quote", KEY_APOSTROPHE},
             Case{"IntlBackslash", KEY_102ND},
             Case{"Numpad7", KEY_KP7},
             Case{"NumpadEnter", KEY_KPENTER},
             Case{"PrintScreen", KEY_SYSRQ},
             Case{"ContextMenu", KEY_COMPOSE},
             Case{"AudioVolumeUp", KEY_VOLUMEUP},
             Case{"WakeUp", KEY_WAKEUP},
         }) {
        auto got = evdevScanCode(c.code);
        ASSERT_TRUE(got) << c.code;
        EXPECT_EQ(*got, c.scan) << c.code;
        // Every X keycode is at most 255.
        EXPECT_LE(*got + 8, 255) << c.code;
    }
}

TEST(KeyCodes, OtherNamesAreUnknown) {
    for (const char* code : {"", "keya", "KEYA", "Key", "KeyAA", "A", "F25", "Fn", " KeyA",
                             "Unidentified", "AltLeftX"})
        EXPECT_FALSE(evdevScanCode(code)) << '"' << code << '"';
}

}  // namespace
}  // namespace qr::input
