/*
 * Checks that InPlace swaps text the user has just typed for a corrected version through the
 * accessibility interface, with a fake desktop standing in for a real one. The fixture fills one
 * field with some text, the typed words and more text, and puts the caret right behind the typed
 * words, where the swap expects it. One test follows a swap through, and a table of refusals
 * arranges an obstacle per case and compares the field with a snapshot. The last test checks the
 * application list by itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "insertion/InPlace.h"
#include "platform/fake/FakeDesktop.h"
#include "support/Text.h"

namespace qv {
namespace {

// The user's own text with live words typed in the middle of it; offsets in UTF-16 units.
class InPlaceTest : public ::testing::Test {
 protected:
  // The emoji is one code point but two UTF-16 units, and è is two bytes but one unit, so an
  // offset counted in bytes or code points would miss the caret.
  static constexpr std::string_view before = "\U0001F4DD Très bien: ";
  static constexpr std::string_view typed = "je t'\u00E9cris \U0001F44B\U0001F3FD demain";
  static constexpr std::string_view after = " \u2014 fin";

  InPlaceTest() {
    desk.field->setText(std::string(before) + std::string(typed) + std::string(after));
    desk.field->placeCaret(caret());
  }
  static int64_t caret() {
    return static_cast<int64_t>(text::utf16Length(std::string(before) + std::string(typed)));
  }

  bool replace(std::string_view replacement, std::optional<std::string> appID = "com.apple.Notes") {
    return InPlace::replace(typed, replacement, appID, *desk.accessibility);
  }

  FakeDesktop desk;
};

TEST_F(InPlaceTest, SwapsTheTypedTextAndLeavesTheCaretAfterTheReplacement) {
  EXPECT_TRUE(replace("Je t'écris \U0001F44B\U0001F3FD demain \U0001F1EB\U0001F1F7."));
  const std::string shown =
      std::string(before) + "Je t'écris \U0001F44B\U0001F3FD demain \U0001F1EB\U0001F1F7.";
  EXPECT_EQ(desk.field->text(), shown + std::string(after));
  EXPECT_EQ(desk.field->selection, (Accessibility::TextRange{int64_t(text::utf16Length(shown)), 0}));
}

TEST_F(InPlaceTest, RefusesAndLeavesTheFieldAsItWas) {
  struct Case {
    std::string name;
    std::function<void(FakeDesktop&)> setUp;
    std::optional<std::string> appID = "com.apple.notes";
  };
  const std::vector<Case> cases = {
      {"unlisted application", [](FakeDesktop&) {}, "org.gnome.gedit"},
      {"no application", [](FakeDesktop&) {}, std::nullopt},
      {"no accessibility bus", [](FakeDesktop& d) { d.accessibility->available = false; }},
      {"no focused element", [](FakeDesktop& d) { d.accessibility->field = nullptr; }},
      {"element without text", [](FakeDesktop& d) { d.accessibility->exposesText = false; }},
      {"the user selected text", [](FakeDesktop& d) { d.field->select(3, 4); }},
      {"the caret moved", [](FakeDesktop& d) { d.field->placeCaret(caret() - 1); }},
      {"the caret went to the start", [](FakeDesktop& d) { d.field->placeCaret(0); }},
      {"the user edited the typed text",
       [](FakeDesktop& d) {
         d.field->setText(std::string(before) + "je t'ecris \U0001F44B\U0001F3FD demain" +
                          std::string(after));
         d.field->placeCaret(caret() - 1);
       }},
      {"selection refused", [](FakeDesktop& d) { d.accessibility->refuseRangeWrites = true; }},
      {"text write refused", [](FakeDesktop& d) { d.accessibility->refuseTextWrites = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new desktop for each case clears the refusal flags or the null field that the case before
    // it left behind.
    desk = FakeDesktop();
    desk.field->setText(std::string(before) + std::string(typed) + std::string(after));
    desk.field->placeCaret(caret());
    c.setUp(desk);
    // Taken after setUp, because some cases change the text or the selection themselves; a refusal
    // must keep the state the case arranged.
    const std::u16string value = desk.field->value;
    const auto selection = desk.field->selection;

    EXPECT_FALSE(InPlace::replace(typed, "Je t'écris demain.", c.appID, *desk.accessibility));
    EXPECT_EQ(desk.field->value, value);
    EXPECT_EQ(desk.field->selection, selection);
  }
}

TEST(InPlaceApps, MatchWholeIdsWithoutRegardToCase) {
  EXPECT_TRUE(InPlace::listed("com.apple.TextEdit"));
  EXPECT_TRUE(InPlace::listed("COM.APPLE.STICKIES"));
  // A listed id with more text behind it does not count: the whole id has to match.
  EXPECT_FALSE(InPlace::listed("com.apple.notes.helper"));
  EXPECT_FALSE(InPlace::listed(""));
  EXPECT_FALSE(InPlace::listed(std::nullopt));
}

}  // namespace
}  // namespace qv
