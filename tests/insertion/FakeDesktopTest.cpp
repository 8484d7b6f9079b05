/*
 * Exercises the fake text field by posting key events through Keyboard and reading back its text,
 * selection and character bounds. Offsets and selections count UTF-16 units, while backspace and
 * the arrows step over whole visible characters, so one key press can move an offset by several
 * units. Each desktop starts with its field focused, and keys reach the field only while it has
 * focus.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "insertion/Keyboard.h"
#include "platform/fake/FakeDesktop.h"
#include "support/Text.h"

namespace qv {
namespace {

// The other tests trust this field to behave like a real one; these pin down the behaviour they rely on.

TEST(FakeDesktopField, BackspaceDeletesOneUserPerceivedCharacter) {
  struct Case {
    std::string text;
    std::string left;
  };
  // A combining accent, a skin tone, a joined family, a flag's two halves and a CR LF pair each go
  // in a single press. Hangul syllables are separate characters, so only the last goes, and an
  // empty field stays empty.
  const std::vector<Case> cases = {
      {"abc", "ab"},
      {"cafe\u0301", "caf"},
      {"ok \U0001F44D\U0001F3FD", "ok "},
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", ""},
      {"go \U0001F1EF\U0001F1F5", "go "},
      {"\uD55C\uAE00", "\uD55C"},
      {"a\r\n", "a"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeDesktop desk;
    desk.field->setText(c.text);
    Keyboard::press(Keyboard::Key::backspace, 1, *desk.keys);
    EXPECT_EQ(desk.field->text(), c.left);
  }
}

TEST(FakeDesktopField, ArrowsMoveByCharactersAndCollapseSelections) {
  FakeDesktop desk;
  desk.field->setText("a\U0001F44D\U0001F3FDe\u0301z");
  // The text is 8 units long: a is 1, the toned emoji 4, the accented e 2 and z 1. Two steps left
  // from the end therefore go 8, 7, 5, and surplus presses stop at 0 or 8.
  Keyboard::press(Keyboard::Key::left, 2, *desk.keys);
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{5, 0}));
  Keyboard::press(Keyboard::Key::left, 5, *desk.keys);
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{0, 0}));
  Keyboard::press(Keyboard::Key::right, 2, *desk.keys);
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{5, 0}));
  Keyboard::press(Keyboard::Key::right, 9, *desk.keys);
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{8, 0}));

  // With a selection, an arrow only collapses it to the edge on its own side, here 5 or 1, without
  // moving a further character.
  desk.field->select(1, 4);
  Keyboard::press(Keyboard::Key::right, 1, *desk.keys);
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{5, 0}));
  desk.field->select(1, 4);
  Keyboard::press(Keyboard::Key::left, 1, *desk.keys);
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{1, 0}));
}

TEST(FakeDesktopField, TypingAndPastingReplaceTheSelection) {
  FakeDesktop desk;
  desk.field->setText("hello world");
  desk.field->select(6, 5);
  Keyboard::type("there", *desk.keys);
  EXPECT_EQ(desk.field->text(), "hello there");

  desk.pasteboard->copyFromElsewhere(
      {{{"text/html", "<b>x</b>"}, {std::string(Pasteboard::plainText), "Hi"}}});
  desk.field->select(0, 5);
  // The plain text is pasted even though HTML is listed first, and the caret ends after it, at 2.
  desk.keys->post({Keyboard::Key::v, true, Keyboard::commandFlag, {}, 0});
  EXPECT_EQ(desk.field->text(), "Hi there");
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{2, 0}));
  // V without Command is only a key, and key-ups do nothing.
  desk.keys->post({Keyboard::Key::v, true, 0, {}, 0});
  desk.keys->post({Keyboard::Key::v, false, Keyboard::commandFlag, {}, 0});
  EXPECT_EQ(desk.field->text(), "Hi there");
}

TEST(FakeDesktopField, KeysGoNowhereWithoutAFocusedField) {
  FakeDesktop desk;
  desk.field->setText("keep");
  desk.focus(nullptr);
  Keyboard::type("lost", *desk.keys);
  Keyboard::press(Keyboard::Key::backspace, 3, *desk.keys);
  EXPECT_EQ(desk.field->text(), "keep");
  // The key poster still records the events; they are lost only because no field receives them.
  EXPECT_EQ(desk.keys->events.size(), 8u);
  EXPECT_EQ(desk.accessibility->focusedElement(), nullptr);
}

TEST(FakeDesktopField, BoundsFollowAMonospacedLayoutInUtf16Offsets) {
  FakeDesktop desk;
  desk.field->setText("a\U0001F44Db\ncd");
  const auto element = desk.accessibility->focusedElement();
  // The emoji takes two units but one cell, so b is at offset 3 yet in column 2: 100 + 2 * 8 =
  // 116.
  EXPECT_EQ(element->boundsForRange({3, 1}), (Rect{116, 200, 8, 18}));   // "b" after a one-cell emoji
  EXPECT_EQ(element->boundsForRange({1, 2}), (Rect{108, 200, 8, 18}));   // the emoji itself
  EXPECT_EQ(element->boundsForRange({6, 1}), (Rect{108, 218, 8, 18}));   // "d" on the second line
  EXPECT_EQ(element->boundsForRange({0, 4}), (Rect{100, 200, 24, 18}));  // the whole first line
  EXPECT_EQ(element->boundsForRange({5, 0}), (Rect{100, 218, 0, 18}));
  // The text is 7 units long, so a range ending at 8 runs past it and gets no bounds.
  EXPECT_EQ(element->boundsForRange({6, 2}), std::nullopt);
}

}  // namespace
}  // namespace qv
