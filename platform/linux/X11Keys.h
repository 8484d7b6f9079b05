#pragma once

#include <cstdint>
#include <optional>

namespace qv::X11Keys {

// Translation between X11 keycodes (evdev codes + 8, the positions of keys on the keyboard, whatever
// the layout) and the system's own key language (virtual key codes and modifier-flag bits). Keys are
// told apart by position, never by keysym: right Alt is ISO_Level3_Shift on many layouts.

// Modifier-flag bits.
inline constexpr uint64_t capsLockFlag = 0x10000;
inline constexpr uint64_t shiftFlag = 0x20000;
inline constexpr uint64_t controlFlag = 0x40000;
inline constexpr uint64_t optionFlag = 0x80000;
inline constexpr uint64_t commandFlag = 0x100000;
inline constexpr uint64_t fnFlag = 0x800000;

// Virtual code given to keys the table does not know; they still count as typing.
inline constexpr uint16_t unknownKey = 0xFFFF;

// The virtual code of an X keycode, `unknownKey` when it has none.
uint16_t virtualCode(uint8_t keycode);
// The X keycode of a virtual code; none for codes without a key on a PC keyboard.
std::optional<uint8_t> keycode(uint16_t virtualCode);

// What holding a modifier key adds to the flags (its generic bit and its device bit); 0 for keys that
// are not modifiers. Caps Lock is a modifier key that adds nothing while held: its state is a lock.
uint64_t modifierFlags(uint8_t keycode);
bool isModifier(uint8_t keycode);

}  // namespace qv::X11Keys
