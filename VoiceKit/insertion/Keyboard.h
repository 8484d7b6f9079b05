#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ports/KeyPoster.h"

namespace qv {

// Synthetic typing into the focused application, one key event pair at a time. Every event carries no
// modifiers (whatever keys the user holds) and the own-event marker.
namespace Keyboard {

// Virtual key codes of the keys the program presses itself.
namespace Key {
constexpr uint16_t a = 0;  // carries Unicode text
constexpr uint16_t v = 9;
constexpr uint16_t backspace = 51;
constexpr uint16_t left = 123;
constexpr uint16_t right = 124;
}  // namespace Key

constexpr uint64_t commandFlag = 0x100000;

// Applications read at most this many UTF-16 units from one synthetic key event.
constexpr size_t chunkUnits = 16;

// Types `text` as Unicode key events in chunks of at most `chunkUnits` UTF-16 units; a surrogate pair
// is never split across chunks. Posts nothing for an empty text.
void type(std::string_view text, KeyPoster& keys);

// Presses `keyCode` `times` times, key-down then key-up each time, without pauses.
void press(uint16_t keyCode, size_t times, KeyPoster& keys);

}  // namespace Keyboard
}  // namespace qv
