#include "insertion/Caret.h"

#include <cstdint>
#include <set>

namespace qv::Caret {

namespace {

// Processes already asked to switch their accessibility tree on. Asking again would only repeat a
// write the application has answered once already.
std::set<int32_t>& askedApps() {
  static std::set<int32_t> asked;
  return asked;
}

// A rectangle of no height is what elements answer when they have no idea.
std::optional<Rect> bounds(Accessibility::Element& element, Accessibility::TextRange range) {
  auto r = element.boundsForRange(range);
  if (!r || r->height <= 0) return std::nullopt;
  return r;
}

}  // namespace

std::optional<Rect> rect(Accessibility& accessibility, const Workspace& workspace) {
  if (!accessibility.isAvailable()) return std::nullopt;
  accessibility.setMessagingTimeout(messagingTimeout);

  if (const auto pid = accessibility.focusedApplication()) {
    if (askedApps().insert(*pid).second) (void)accessibility.setManualAccessibility(*pid, true);
  }

  const auto element = accessibility.focusedElement();
  if (!element) return std::nullopt;
  const auto selection = element->selectedTextRange();
  if (!selection) return std::nullopt;
  const int64_t location = selection->location;

  std::optional<Rect> caret;
  // The right edge of the character before the caret puts the wing right after the last letter typed.
  // Fields that cannot answer for a character are asked for the empty range at the caret, then for
  // the character after it (a caret at the very start).
  if (location > 0) {
    if (auto before = bounds(*element, {location - 1, 1}))
      caret = Rect{before->maxX(), before->minY(), 1, before->height};
  }
  if (!caret) caret = bounds(*element, {location, 0});
  if (!caret) {
    if (auto after = bounds(*element, {location, 1}))
      caret = Rect{after->minX(), after->minY(), 1, after->height};
  }
  if (!caret) return std::nullopt;
  return toScreen(*caret, std::nullopt, workspace);
}

std::optional<Rect> toScreen(const Rect& rect, std::optional<double> mainHeight, const Workspace& workspace) {
  // A taller rectangle is a whole text view, not a caret; one at the origin is an unset answer.
  if (!(rect.height > 0 && rect.height < 400)) return std::nullopt;
  if (rect.minX() == 0 && rect.minY() == 0) return std::nullopt;
  double height = 0;
  if (mainHeight) {
    height = *mainHeight;
  } else {
    const auto screens = workspace.screens();
    if (!screens.empty()) height = screens.front().frame.height;
  }
  return Rect{rect.minX(), height - rect.maxY(), rect.width, rect.height};
}

}  // namespace qv::Caret
