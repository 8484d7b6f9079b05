#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qv {

// The physical key the user holds to talk. The raw value is what the settings store keeps, so it is
// the key's identity and must never change.
enum class TriggerKey { rightOption, rightCommand, fn };  // case order = picker order

// Every key, in the order pickers list them.
const std::array<TriggerKey, 3>& allTriggerKeys();

// The key whose raw value is `raw`; none for anything else, so the caller can fall back to its default.
std::optional<TriggerKey> triggerKeyFromRaw(std::string_view raw);

std::string_view rawValue(TriggerKey key);

// Virtual key code of the key's flags-changed events.
uint16_t keyCode(TriggerKey key);

// Modifier-flag bit set while the key is down. For Option and Command this is the right-hand device
// bit, so the left-hand key never counts as the talk key.
uint64_t flag(TriggerKey key);

// User-facing name, as menus and pickers show it: the desktop's name of the key (see KeyNames).
std::string_view label(TriggerKey key);

}  // namespace qv
