#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "ports/Accessibility.h"

namespace qv {

// Swaps live-typed text for its correction in one step through the accessibility interface, in the
// applications whose text fields are known to take such a write cleanly.
namespace InPlace {

// Lower-case application ids, compared with the lower-cased id of the target.
inline constexpr std::array<std::string_view, 7> apps = {
    "com.apple.notes",       "com.apple.textedit",  "com.apple.mail",     "com.apple.mobilesms",
    "com.apple.iwork.pages", "com.apple.reminders", "com.apple.stickies",
};

bool listed(const std::optional<std::string>& appID);

// Replaces `typed`, which must stand right before a bare caret in the focused element, with
// `replacement`, and leaves the caret after it. Offsets are UTF-16 units. False at the first failed
// step; the field is then as it was (a refused write puts the caret back). Nothing outside `typed` is
// ever touched.
bool replace(std::string_view typed, std::string_view replacement, const std::optional<std::string>& appID,
             Accessibility& accessibility);

}  // namespace InPlace
}  // namespace qv
