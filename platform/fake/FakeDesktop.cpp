/*
 * Simulates typing, pasting and accessibility access against an in-memory text field. Key events
 * and accessibility writes end in the same FakeTextField, because `focus` hands one shared field
 * to both the key poster and the accessibility object. Edits replace the field's selection,
 * counted in UTF-16 units, while caret steps and the screen layout follow the grapheme clusters
 * that ICU finds. An element handed out keeps the field that had the focus when it was made, so a
 * later change of focus does not redirect it.
 */
#include "platform/fake/FakeDesktop.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "insertion/Keyboard.h"
#include "support/Text.h"

namespace qv {

namespace {

// Grapheme-cluster boundaries of a UTF-16 text, in units, including 0 and the end.
std::vector<int64_t> boundaries(const std::u16string& units) {
  std::vector<int64_t> out{0};
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  // Without an iterator every unit counts as a character, so callers still get a list that runs
  // from 0 to the size.
  if (U_FAILURE(status)) {
    for (size_t i = 1; i <= units.size(); ++i) out.push_back(static_cast<int64_t>(i));
    return out;
  }
  // This constructor aliases the buffer of `units` instead of copying it, and false says that no
  // terminator is promised. `units` must therefore stay unchanged while the iterator is in use.
  const icu::UnicodeString text(false, units.data(), static_cast<int32_t>(units.size()));
  it->setText(text);
  it->first();
  // The 0 from `first` is already in the list, so collecting starts at the second boundary. For
  // "a" followed by a surrogate pair the result is 0, 1, 3.
  for (int32_t b = it->next(); b != icu::BreakIterator::DONE; b = it->next()) out.push_back(b);
  return out;
}

int64_t previousBoundary(const std::u16string& units, int64_t at) {
  int64_t best = 0;
  // Boundaries ascend, so the last one below `at` wins. With 0, 1, 3 both offsets 2 and 3 give 1,
  // and offset 0 gives 0.
  for (int64_t b : boundaries(units))
    if (b < at) best = b;
  return best;
}

int64_t nextBoundary(const std::u16string& units, int64_t at) {
  for (int64_t b : boundaries(units))
    if (b > at) return b;
  return static_cast<int64_t>(units.size());
}

}  // namespace

std::string FakeTextField::text() const { return text::fromUtf16(value); }

void FakeTextField::setText(std::string_view utf8) {
  value = text::toUtf16(utf8);
  placeCaret(static_cast<int64_t>(value.size()));
}

void FakeTextField::placeCaret(int64_t location) { selection = {location, 0}; }

void FakeTextField::select(int64_t location, int64_t length) { selection = {location, length}; }

void FakeTextField::insert(std::u16string_view units) {
  // `replace` throws std::out_of_range when the selection starts past the end, and `placeCaret`
  // and `select` check nothing, so callers keep the selection inside the text. With "abcd",
  // selection {1, 2} and "X", the value becomes "aXd" and the caret lands at 2.
  value.replace(static_cast<size_t>(selection.location), static_cast<size_t>(selection.length), units);
  placeCaret(selection.location + static_cast<int64_t>(units.size()));
}

void FakeTextField::backspace() {
  if (selection.length > 0) {
    // Inserting nothing over the selection deletes it and leaves the caret at its start.
    insert(u"");
    return;
  }
  // With the caret at 0 this gives 0, so the erase removes nothing.
  const int64_t from = previousBoundary(value, selection.location);
  value.erase(static_cast<size_t>(from), static_cast<size_t>(selection.location - from));
  placeCaret(from);
}

void FakeTextField::left() {
  if (selection.length > 0) {
    placeCaret(selection.location);
  } else if (selection.location > 0) {
    placeCaret(previousBoundary(value, selection.location));
  }
}

void FakeTextField::right() {
  if (selection.length > 0) {
    placeCaret(selection.location + selection.length);
  } else if (selection.location < static_cast<int64_t>(value.size())) {
    placeCaret(nextBoundary(value, selection.location));
  }
}

std::optional<Rect> FakeTextField::bounds(Accessibility::TextRange range) const {
  const int64_t size = static_cast<int64_t>(value.size());
  // A range may end exactly at the size, which lets a caret after the last character have bounds.
  if (range.location < 0 || range.length < 0 || range.location + range.length > size) return std::nullopt;
  if (range.length == 0 && !answersEmptyRange) return std::nullopt;

  // Lay out every character: its line and column.
  const std::vector<int64_t> cuts = boundaries(value);
  auto cellAt = [&](int64_t offset) {
    int line = 0;
    int column = 0;
    for (size_t c = 0; c + 1 < cuts.size() && cuts[c] < offset; ++c) {
      if (value[static_cast<size_t>(cuts[c])] == u'\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    return Rect{originX + column * charWidth, originY + line * lineHeight, charWidth, lineHeight};
  };
  if (range.length == 0) {
    Rect caret = cellAt(range.location);
    caret.width = 0;
    return caret;
  }
  // The cell at the start seeds the union, and the loop widens it by each cluster that begins
  // inside the range. For "ab\nc" and range {1, 3} the default layout gives x 100, y 200, width
  // 24, height 36, covering both lines.
  Rect all = cellAt(range.location);
  for (size_t c = 0; c + 1 < cuts.size(); ++c) {
    if (cuts[c] <= range.location || cuts[c] >= range.location + range.length) continue;
    const Rect cell = cellAt(cuts[c]);
    const double minX = std::min(all.minX(), cell.minX());
    const double minY = std::min(all.minY(), cell.minY());
    const double maxX = std::max(all.maxX(), cell.maxX());
    const double maxY = std::max(all.maxY(), cell.maxY());
    all = Rect{minX, minY, maxX - minX, maxY - minY};
  }
  return all;
}

std::shared_ptr<void> FakeKeyPoster::holdTarget() {
  ++heldTargets;
  // The deleter runs when the last copy goes, even though the stored pointer is null, so the
  // result tests as null while it holds a count. It captures `this`, so the poster must outlive
  // every hold.
  return std::shared_ptr<void>(nullptr, [this](void*) { --heldTargets; });
}

void FakeKeyPoster::post(const Event& event) {
  events.push_back(event);
  // The target is checked for each event, so clearing `focusStays` while a target is held stops
  // the remaining keys of a sequence from reaching the field.
  if (!postable || !onTarget() || !event.down || !field) return;
  // Tested before the Unicode text, so a paste chord never types its own letter. It returns even
  // when the pasteboard has no plain string, leaving the field as it was.
  if (event.keyCode == Keyboard::Key::v && (event.flags & Keyboard::commandFlag) != 0) {
    if (auto text = pasteboard_->plainString()) field->insert(text::toUtf16(*text));
    return;
  }
  if (!event.unicode.empty()) {
    field->insert(event.unicode);
    return;
  }
  switch (event.keyCode) {
    case Keyboard::Key::backspace:
      field->backspace();
      break;
    case Keyboard::Key::left:
      field->left();
      break;
    case Keyboard::Key::right:
      field->right();
      break;
    default:
      break;
  }
}

size_t FakeKeyPoster::downs(uint16_t keyCode) const {
  return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                           [&](const Event& e) { return e.down && e.keyCode == keyCode; }));
}

std::vector<std::u16string> FakeKeyPoster::typedChunks() const {
  std::vector<std::u16string> out;
  for (const Event& e : events)
    if (e.down && !e.unicode.empty()) out.push_back(e.unicode);
  return out;
}

// Builds the trace from all recorded key-downs, including those that reached no field. Typing
// "hi", then Left and Backspace, gives "hi<#"; a key without a symbol appears as its code in
// brackets.
std::string FakeKeyPoster::trace() const {
  std::string out;
  for (const Event& e : events) {
    if (!e.down) continue;
    if (!e.unicode.empty()) {
      out += text::fromUtf16(e.unicode);
    } else if (e.keyCode == Keyboard::Key::v && (e.flags & Keyboard::commandFlag) != 0) {
      out += "^V";
    } else if (e.keyCode == Keyboard::Key::backspace) {
      out += '#';
    } else if (e.keyCode == Keyboard::Key::left) {
      out += '<';
    } else if (e.keyCode == Keyboard::Key::right) {
      out += '>';
    } else {
      out += "[" + std::to_string(e.keyCode) + "]";
    }
  }
  return out;
}

bool FakeAccessibility::setManualAccessibility(int32_t pid, bool on) {
  (void)on;
  // Recorded before the answer is decided, so a refused request shows up too.
  manualAccessibilityRequests.push_back(pid);
  return available && !refuseManualAccessibility;
}

namespace {

// Reads the owner's switches on each call, so a test can change them after the element was handed
// out. Its shared pointers keep both the owner and the field alive.
class FakeElement final : public Accessibility::Element {
 public:
  FakeElement(std::shared_ptr<FakeAccessibility> owner, std::shared_ptr<FakeTextField> field)
      : owner_(std::move(owner)), field_(std::move(field)) {}

  std::optional<std::u16string> value() override {
    if (!owner_->exposesText) return std::nullopt;
    return field_->value;
  }
  std::optional<Accessibility::TextRange> selectedTextRange() override {
    if (!owner_->exposesText) return std::nullopt;
    return field_->selection;
  }
  bool setSelectedTextRange(Accessibility::TextRange range) override {
    // Refused writes count as well, since the counter grows before the checks.
    ++owner_->writes;
    const int64_t size = static_cast<int64_t>(field_->value.size());
    if (owner_->refuseRangeWrites || !owner_->exposesText || range.location < 0 || range.length < 0 ||
        range.location + range.length > size)
      return false;
    field_->selection = range;
    return true;
  }
  bool setSelectedText(std::u16string_view text) override {
    ++owner_->writes;
    if (owner_->refuseTextWrites || !owner_->exposesText) return false;
    // Takes the same path as typing: the selection is replaced and the caret ends after the new
    // text.
    field_->insert(text);
    return true;
  }
  std::optional<Rect> boundsForRange(Accessibility::TextRange range) override {
    // The override comes first, so it answers even when the element exposes no text.
    if (owner_->boundsOverride) return owner_->boundsOverride(range);
    if (!owner_->exposesText) return std::nullopt;
    return field_->bounds(range);
  }

 private:
  std::shared_ptr<FakeAccessibility> owner_;
  std::shared_ptr<FakeTextField> field_;
};

}  // namespace

std::shared_ptr<Accessibility::Element> FakeAccessibility::focusedElement() {
  if (!available || !field) return nullptr;
  // `shared_from_this` throws std::bad_weak_ptr unless a shared_ptr owns this object. Each call
  // makes a new element, so comparing pointers does not tell whether the focus moved.
  return std::make_shared<FakeElement>(shared_from_this(), field);
}

FakeDesktop::FakeDesktop()
    : field(std::make_shared<FakeTextField>()),
      pasteboard(std::make_shared<FakePasteboard>()),
      keys(std::make_shared<FakeKeyPoster>(pasteboard)),
      accessibility(std::make_shared<FakeAccessibility>()),
      workspace(std::make_shared<FakeWorkspace>()) {
  focus(field);
}

void FakeDesktop::focus(std::shared_ptr<FakeTextField> next) {
  // Copied here and moved only afterwards, so both sides get the field. The desktop's own `field`
  // member stays as it was.
  keys->field = next;
  accessibility->field = std::move(next);
}

}  // namespace qv
