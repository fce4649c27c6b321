// Which keys pressed in another window count as typing there: a dialog opened right after text
// was written elsewhere waits for a click, while shortcuts, Return and the arrows keep nothing back.
#include "ui/shell/TypingElsewhere.h"

#include <cstdint>
#include <gtest/gtest.h>

namespace orvo
{
namespace
{

TEST(TypingElsewhere, KeysThatWriteTextAreTheKeysOfTyping)
{
    struct Key {
        const char* name;
        std::uint32_t keysym;
        bool writes;
        bool makesShortcuts;
    };
    // clang-format off
    const Key keys[] = {
        { "a", 0x61, true, false }, { "1", 0x31, true, false }, { "space", 0x20, true, false },
        { "asciitilde", 0x7e, true, false }, { "eacute", 0xe9, true, false },
        { "Cyrillic_a", 0x6c1, true, false }, { "U+04D8 (Uzbek schwa)", 0x10004d8, true, false },
        { "KP_1", 0xffb1, true, false }, { "KP_Add", 0xffab, true, false }, { "KP_Equal", 0xffbd, true, false },
        { "KP_Space", 0xff80, true, false },
        { "NoSymbol", 0x0, false, false }, { "Return", 0xff0d, false, false }, { "KP_Enter", 0xff8d, false, false },
        { "Tab", 0xff09, false, false }, { "ISO_Left_Tab", 0xfe20, false, false },
        { "Escape", 0xff1b, false, false }, { "BackSpace", 0xff08, false, false }, { "Delete", 0xffff, false, false },
        { "Left", 0xff51, false, false }, { "KP_Home", 0xff95, false, false }, { "F1", 0xffbe, false, false },
        { "dead_acute", 0xfe51, false, false }, { "XF86AudioRaiseVolume", 0x1008ff13, false, false },
        { "Shift_L", 0xffe1, false, false }, { "ISO_Level3_Shift (AltGr)", 0xfe03, false, false },
        { "Caps_Lock", 0xffe5, false, false },
        { "Control_L", 0xffe3, false, true }, { "Control_R", 0xffe4, false, true }, { "Alt_L", 0xffe9, false, true },
        { "Meta_R", 0xffe8, false, true }, { "Super_L", 0xffeb, false, true }, { "Hyper_R", 0xffee, false, true },
    };
    // clang-format on
    for (const Key& key : keys) {
        EXPECT_EQ(keysymWrites(key.keysym), key.writes) << key.name;
        EXPECT_EQ(keysymMakesShortcuts(key.keysym), key.makesShortcuts) << key.name;
    }
}

} // namespace
} // namespace orvo
