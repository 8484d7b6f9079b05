/*
 * Keeps each talk key's constants in one table that the accessors index by enum value, while
 * labels come from KeyNames.
 */
#include "keys/TriggerKey.h"

#include "keys/KeyNames.h"

namespace qv {

namespace {

struct TriggerKeyInfo {
  std::string_view raw;
  uint16_t keyCode;
  uint64_t flag;
};

// Indexed by the enum's value; keep in the enum's order.
constexpr std::array<TriggerKeyInfo, 3> kInfo{{
    {"rightOption", 61, 0x40},
    {"rightCommand", 54, 0x10},
    {"fn", 63, 0x800000},
}};

// No range check: fn is 2 and reads the third row, so a new enumerator needs its own row.
const TriggerKeyInfo& info(TriggerKey key) { return kInfo[static_cast<size_t>(key)]; }

}  // namespace

const std::array<TriggerKey, 3>& allTriggerKeys() {
  // A key left out here is also never found by triggerKeyFromRaw.
  static constexpr std::array<TriggerKey, 3> kAll{TriggerKey::rightOption, TriggerKey::rightCommand,
                                                  TriggerKey::fn};
  return kAll;
}

std::optional<TriggerKey> triggerKeyFromRaw(std::string_view raw) {
  for (TriggerKey key : allTriggerKeys()) {
    // Case-sensitive: "fn" matches, "Fn" does not.
    if (rawValue(key) == raw) return key;
  }
  return std::nullopt;
}

std::string_view rawValue(TriggerKey key) { return info(key).raw; }

uint16_t keyCode(TriggerKey key) { return info(key).keyCode; }

uint64_t flag(TriggerKey key) { return info(key).flag; }

std::string_view label(TriggerKey key) { return KeyNames::talkKey(key); }

}  // namespace qv
