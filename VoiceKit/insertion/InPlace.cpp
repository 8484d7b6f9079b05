/*
 * Corrects typed text by selecting it through the accessibility interface and overwriting the
 * selection. All checks on the application, the caret and the text before it come ahead of the
 * first write, so a mismatch returns false with the field unchanged, and LiveTyper can fall back
 * to key presses.
 */
#include "insertion/InPlace.h"

#include <algorithm>

#include "support/Text.h"

namespace qv::InPlace {

bool listed(const std::optional<std::string>& appID) {
  if (!appID) return false;
  const std::string id = text::lowercased(*appID);
  return std::find(apps.begin(), apps.end(), id) != apps.end();
}

bool replace(std::string_view typed, std::string_view replacement, const std::optional<std::string>& appID,
             Accessibility& accessibility) {
  if (!listed(appID) || !accessibility.isAvailable()) return false;
  const auto element = accessibility.focusedElement();
  if (!element) return false;
  const auto value = element->value();
  if (!value) return false;
  const auto selection = element->selectedTextRange();
  // A selection means the user is doing something of their own there.
  if (!selection || selection->length != 0) return false;

  const int64_t caret = selection->location;
  const std::u16string units = text::toUtf16(typed);
  // With "helo" typed and the caret at 10, start is 6 and units 6 to 9 must read "helo". An emoji
  // outside the basic plane counts as two units.
  const int64_t start = caret - static_cast<int64_t>(units.size());
  // The caret must still stand right after what was typed; otherwise the user moved it.
  if (start < 0 || caret > static_cast<int64_t>(value->size())) return false;
  if (value->compare(static_cast<size_t>(start), units.size(), units) != 0) return false;

  const int64_t typedLength = static_cast<int64_t>(units.size());
  // The selection decides what setSelectedText overwrites, so it has to be set first.
  if (!element->setSelectedTextRange({start, typedLength})) return false;
  const std::u16string replacementUnits = text::toUtf16(replacement);
  if (element->setSelectedText(replacementUnits)) {
    (void)element->setSelectedTextRange({start + static_cast<int64_t>(replacementUnits.size()), 0});
    return true;
  }
  (void)element->setSelectedTextRange({caret, 0});
  return false;
}

}  // namespace qv::InPlace
