#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fake/FakePasteboard.h"
#include "platform/fake/FakeWorkspace.h"
#include "ports/Accessibility.h"
#include "ports/KeyPoster.h"

namespace qv {

// A text field as an application shows it: its text, a caret or selection, and a monospaced layout
// for on-screen bounds. Offsets are UTF-16 units; editing moves by user-perceived characters, as
// Backspace and the arrow keys do in real fields.
class FakeTextField {
 public:
  std::u16string value;
  Accessibility::TextRange selection;

  // Layout: the top-left of the first character in accessibility coordinates (y down), one cell per
  // user-perceived character, lines broken only at "\n".
  double originX = 100;
  double originY = 200;
  double charWidth = 8;
  double lineHeight = 18;
  // Some fields answer the bounds of an empty range, others only of real characters.
  bool answersEmptyRange = true;

  // The text as UTF-8, and replacing it with the caret at its end.
  std::string text() const;
  void setText(std::string_view utf8);
  // The caret as a UTF-16 offset; places a bare caret.
  void placeCaret(int64_t location);
  void select(int64_t location, int64_t length);

  // Replaces the selection with `units` and puts the caret after them.
  void insert(std::u16string_view units);
  // Deletes the selection, or else the user-perceived character before the caret.
  void backspace();
  // Collapses a selection to its start (end), or else moves the caret one character.
  void left();
  void right();

  std::optional<Rect> bounds(Accessibility::TextRange range) const;
};

// Applies posted key-downs to the focused field and records every event.
class FakeKeyPoster final : public KeyPoster {
 public:
  FakeKeyPoster(std::shared_ptr<FakePasteboard> pasteboard) : pasteboard_(std::move(pasteboard)) {}

  // Where typing goes; null when no text field has the focus.
  std::shared_ptr<FakeTextField> field;
  // Every event posted, also those a desktop that cannot post drops, so tests see what was tried.
  std::vector<Event> events;
  // A desktop without synthetic keys: events reach no field, and no key can be taken from an
  // application.
  bool postable = true;
  // What a paste into the focused application becomes: Ctrl+V unless a test says otherwise.
  Chord paste{9, 0x40000};

  // The focus stays in the window a held target names; false: the user moved away from it.
  bool focusStays = true;
  // The targets held now.
  int heldTargets = 0;

  bool canPost() override { return postable; }
  std::shared_ptr<void> holdTarget() override;
  bool onTarget() override { return heldTargets == 0 || focusStays; }
  void post(const Event& event) override;
  Chord pasteChord() override { return paste; }

  // Key-down events of one key, and the Unicode chunks of the typing key-downs.
  size_t downs(uint16_t keyCode) const;
  std::vector<std::u16string> typedChunks() const;
  // The key-downs as a short trace: "<" Left, ">" Right, "#" Backspace, "^V" paste, typed text as is.
  std::string trace() const;

 private:
  std::shared_ptr<FakePasteboard> pasteboard_;
};

// The accessibility side of the same desktop: the focused application and field, with switches to
// make it refuse what real applications refuse.
class FakeAccessibility final : public Accessibility, public std::enable_shared_from_this<FakeAccessibility> {
 public:
  // A desktop without the accessibility bus: nothing answers.
  bool available = true;
  std::optional<int32_t> focusedPid = 4242;
  // The focused element's field; null for no focused element.
  std::shared_ptr<FakeTextField> field;
  // A focused element that is not a text field: no value, no selection.
  bool exposesText = true;
  bool refuseRangeWrites = false;
  bool refuseTextWrites = false;
  bool refuseManualAccessibility = false;
  // Replaces the field's own answer to bounds queries when set.
  std::function<std::optional<Rect>(TextRange)> boundsOverride;

  // What was asked of it.
  std::vector<double> timeouts;
  std::vector<int32_t> manualAccessibilityRequests;
  size_t writes = 0;

  bool isAvailable() override { return available; }
  void setMessagingTimeout(double seconds) override { timeouts.push_back(seconds); }
  std::optional<int32_t> focusedApplication() override { return available ? focusedPid : std::nullopt; }
  bool setManualAccessibility(int32_t pid, bool on) override;
  std::shared_ptr<Element> focusedElement() override;
};

// One desktop: a focused text field, the pasteboard, the key poster and accessibility bound to them,
// and the screens.
struct FakeDesktop {
  FakeDesktop();

  std::shared_ptr<FakeTextField> field;
  std::shared_ptr<FakePasteboard> pasteboard;
  std::shared_ptr<FakeKeyPoster> keys;
  std::shared_ptr<FakeAccessibility> accessibility;
  std::shared_ptr<FakeWorkspace> workspace;

  // Moves the focus to `next` (null: nothing that takes text).
  void focus(std::shared_ptr<FakeTextField> next);
};

}  // namespace qv
