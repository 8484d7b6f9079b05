#include "keys/KeyNames.h"

#include <array>
#include <utility>

#include "keys/PolishKeyCatcher.h"
#include "keys/PushToTalk.h"

namespace qv::KeyNames {

namespace {

constexpr uint64_t shift = 0x20000, control = 0x40000, option = 0x80000, command = 0x100000;

// Virtual key codes (the Linux keys they stand for are those of the key monitor's table), and the
// name printed on the key. Option is Alt and Command is Super; Fn has no Linux key, Menu stands in.
constexpr std::array<std::pair<uint16_t, std::string_view>, 17> kKeys{{
    {9, "V"},
    {44, "/"},
    {36, "Return"},
    {76, "Enter"},
    {53, "Esc"},
    {51, "Backspace"},
    {114, "Insert"},
    {56, "Shift"},
    {60, "Right Shift"},
    {59, "Ctrl"},
    {62, "Right Ctrl"},
    {58, "Alt"},
    {61, "Right Alt"},
    {55, "Super"},
    {54, "Right Super"},
    {63, "Menu"},
    {49, "Space"},
}};

constexpr std::array<std::pair<uint64_t, std::string_view>, 4> kModifiers{{
    {control, "Ctrl"},
    {command, "Super"},
    {option, "Alt"},
    {shift, "Shift"},
}};

}  // namespace

std::string_view key(uint16_t keyCode) {
  for (const auto& [code, name] : kKeys)
    if (code == keyCode) return name;
  return {};
}

std::string modifiers(uint64_t bits) {
  std::string out;
  for (const auto& [bit, name] : kModifiers) {
    if (!(bits & bit)) continue;
    if (!out.empty()) out += '+';
    out += name;
  }
  return out;
}

std::string chord(uint64_t modifierBits, uint16_t keyCode) {
  std::string out = modifiers(modifierBits);
  if (!out.empty()) out += '+';
  out += key(keyCode);
  return out;
}

std::string chord(const KeyPoster::Chord& c) { return chord(c.modifiers, c.keyCode); }

std::string_view talkKey(TriggerKey trigger) { return key(keyCode(trigger)); }

std::string askChord() { return modifiers(PushToTalk::askChordValue); }

std::string wingKey() { return chord(PolishKeyCatcher::option, PolishKeyCatcher::slashKeyCode); }

}  // namespace qv::KeyNames
