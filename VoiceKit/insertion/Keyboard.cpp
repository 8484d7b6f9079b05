/*
 * Turns text and key presses into down and up event pairs for the KeyPoster, marked as the
 * program's own. Text travels as each event's Unicode payload, while plain presses leave that
 * empty and rely on the key code.
 */
#include "insertion/Keyboard.h"

#include "insertion/OwnEvent.h"
#include "support/Text.h"

namespace qv::Keyboard {

namespace {

void postPair(uint16_t keyCode, std::u16string unicode, KeyPoster& keys) {
  KeyPoster::Event event{.keyCode = keyCode,
                         .down = true,
                         .flags = 0,
                         .unicode = std::move(unicode),
                         .userData = ownEventMarker};
  keys.post(event);
  event.down = false;
  keys.post(event);
}

bool isHighSurrogate(char16_t unit) { return (unit & 0xFC00) == 0xD800; }

}  // namespace

// Twenty units go out as 16 and 4; if the sixteenth is a high surrogate, as 15 and 5, keeping the
// pair together.
void type(std::string_view text, KeyPoster& keys) {
  const std::u16string units = text::toUtf16(text);
  size_t at = 0;
  while (at < units.size()) {
    size_t length = std::min(chunkUnits, units.size() - at);
    // A lone high surrogate would reach the application as a broken character.
    if (at + length < units.size() && length > 1 && isHighSurrogate(units[at + length - 1])) --length;
    postPair(Key::a, units.substr(at, length), keys);
    at += length;
  }
}

void press(uint16_t keyCode, size_t times, KeyPoster& keys) {
  for (size_t i = 0; i < times; ++i) postPair(keyCode, {}, keys);
}

}  // namespace qv::Keyboard
