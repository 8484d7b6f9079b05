#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "keys/TriggerKey.h"
#include "ports/KeyPoster.h"

namespace qv {

// The names the user's desktop gives the keys the program talks about, for every text that names a
// key. The program's keys are virtual key codes and modifier bits of its own key language; their
// names here are the ones printed on a PC keyboard and used by Linux desktops ("Right Alt", "Super",
// "Ctrl+V").
namespace KeyNames {

// A key by its virtual key code; empty for a key the program never names.
std::string_view key(uint16_t keyCode);

// Modifiers (Shift, Control, Option and Command bits) joined with "+" in the order desktops write
// them, Ctrl, Super, Alt, Shift: "Super+Alt". Other bits are not named.
std::string modifiers(uint64_t bits);
// The modifiers, then the key: "Ctrl+Shift+V".
std::string chord(uint64_t modifierBits, uint16_t keyCode);
std::string chord(const KeyPoster::Chord& chord);

// The talk key: "Right Alt", "Right Super", "Menu".
std::string_view talkKey(TriggerKey trigger);
// The chord held to ask the assistant: "Super+Alt".
std::string askChord();
// The chord that marks the start of a spoken instruction during a dictation: "Alt+/".
std::string wingKey();

}  // namespace KeyNames
}  // namespace qv
