/*
 * Pins down how Caret finds the text caret and turns it into a rectangle measured from the bottom
 * of the screen. Caret::rect runs against a fake desktop: it tries the character before the caret,
 * then the empty range at it, then the character after, and takes the first plausible answer.
 * Caret::toScreen is tested on its own for the flip and the limits of what counts as plausible.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "insertion/Caret.h"
#include "platform/fake/FakeDesktop.h"

namespace qv {
namespace {

using Range = Accessibility::TextRange;

// Screen height 900; the field's first character sits at (100, 200), 8 x 18 points per character.
class CaretTest : public ::testing::Test {
 protected:
  std::optional<Rect> rect() { return Caret::rect(*desk.accessibility, *desk.workspace); }

  FakeDesktop desk;
};

TEST_F(CaretTest, SitsAfterTheCharacterBeforeTheCaret) {
  desk.field->setText("Hello\nworld");
  desk.field->placeCaret(5);  // after the last letter of the first line
  // The letter before the caret spans x 132 to 140 and y 200 to 218, so the caret is a 1-point bar
  // at x 140 with its bottom at 682.
  EXPECT_EQ(rect(), (Rect{140, 900 - 218, 1, 18}));
  desk.field->placeCaret(11);
  EXPECT_EQ(rect(), (Rect{140, 900 - 236, 1, 18}));
  EXPECT_EQ(desk.accessibility->timeouts.back(), 0.1);
}

TEST_F(CaretTest, AtTheStartOfAFieldUsesTheEmptyRangeThenTheFirstCharacter) {
  desk.field->setText("Hello");
  desk.field->placeCaret(0);
  // Nothing precedes offset 0, so the empty range answers and keeps its zero width; once that is
  // refused, the first character's left edge gives a 1-point bar.
  EXPECT_EQ(rect(), (Rect{100, 682, 0, 18}));
  desk.field->answersEmptyRange = false;
  EXPECT_EQ(rect(), (Rect{100, 682, 1, 18}));
  // An empty field answers nothing for its first character.
  desk.field->setText("");
  EXPECT_EQ(rect(), std::nullopt);
}

TEST_F(CaretTest, ProbesInOrderUntilOneAnswersWithARealRectangle) {
  struct Case {
    std::string name;
    std::map<int64_t, Rect> answers;  // by range length: 1 before the caret, 0 at it, 2 for the one after
    std::optional<Rect> expected;
  };
  // Each y is flipped as 900 - 100 - 20 = 780. The character before gives its right edge, 300 + 9
  // = 309, while the one after gives its left edge, 300.
  const std::vector<Case> cases = {
      {"before", {{1, {300, 100, 9, 20}}, {0, {1, 1, 1, 1}}}, Rect{309, 780, 1, 20}},
      {"before has no height", {{1, {300, 100, 9, 0}}, {0, {305, 100, 2, 20}}}, Rect{305, 780, 2, 20}},
      {"after only", {{2, {300, 100, 9, 20}}}, Rect{300, 780, 1, 20}},
      {"a whole text view", {{1, {300, 100, 400, 600}}}, std::nullopt},
      {"at the origin", {{1, {0, 0, 0, 20}}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  desk.field->setText("abc");
  desk.field->placeCaret(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    desk.accessibility->boundsOverride = [&](Range r) -> std::optional<Rect> {
      // Before the caret (1, 1), at it (2, 0), after it (2, 1).
      const int64_t key = r.location == 1 ? 1 : r.length == 0 ? 0 : 2;
      auto it = c.answers.find(key);
      if (it == c.answers.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(rect(), c.expected);
  }
}

TEST_F(CaretTest, FindsNothingWithoutTheAccessibilityBusFocusOrSelection) {
  desk.field->setText("abc");
  desk.accessibility->available = false;
  EXPECT_EQ(rect(), std::nullopt);
  // Without the bus, no application is even asked to switch its accessibility on.
  EXPECT_TRUE(desk.accessibility->manualAccessibilityRequests.empty());

  desk.accessibility->available = true;
  desk.accessibility->exposesText = false;
  EXPECT_EQ(rect(), std::nullopt);

  desk.accessibility->exposesText = true;
  desk.focus(nullptr);
  EXPECT_EQ(rect(), std::nullopt);
}

TEST_F(CaretTest, AsksEachApplicationOnceToSwitchItsAccessibilityOn) {
  desk.field->setText("abc");
  desk.accessibility->focusedPid = 73001;
  // A refused request still counts as asked, so returning to 73001 later adds no third entry.
  desk.accessibility->refuseManualAccessibility = true;
  (void)rect();
  (void)rect();
  desk.accessibility->focusedPid = 73002;
  (void)rect();
  desk.accessibility->focusedPid = 73001;
  (void)rect();
  EXPECT_EQ(desk.accessibility->manualAccessibilityRequests, (std::vector<int32_t>{73001, 73002}));

  // No focused application: the element is still asked.
  desk.accessibility->focusedPid = std::nullopt;
  EXPECT_TRUE(rect());
}

TEST_F(CaretTest, ToScreenFlipsTheYAxisAndRefusesImplausibleRectangles) {
  FakeWorkspace noScreens;
  noScreens.screenList.clear();
  const FakeWorkspace& screens = *desk.workspace;
  // A given height wins over the workspace's: 1000 - 200 - 18 = 782. Without one the 900-point
  // screen gives 682, and with no screens the height counts as 0, giving -218.
  EXPECT_EQ(Caret::toScreen({100, 200, 1, 18}, 1000.0, screens), (Rect{100, 782, 1, 18}));
  EXPECT_EQ(Caret::toScreen({100, 200, 1, 18}, std::nullopt, screens), (Rect{100, 682, 1, 18}));
  EXPECT_EQ(Caret::toScreen({100, 200, 1, 18}, std::nullopt, noScreens), (Rect{100, -218, 1, 18}));
  EXPECT_EQ(Caret::toScreen({0, 200, 1, 18}, 1000.0, screens), (Rect{0, 782, 1, 18}));
  // Zero x alone is accepted, but x and y both zero are refused.
  EXPECT_EQ(Caret::toScreen({0, 0, 1, 18}, 1000.0, screens), std::nullopt);
  EXPECT_EQ(Caret::toScreen({100, 200, 1, 0}, 1000.0, screens), std::nullopt);
  EXPECT_EQ(Caret::toScreen({100, 200, 1, 399}, 1000.0, screens), (Rect{100, 401, 1, 399}));
  EXPECT_EQ(Caret::toScreen({100, 200, 1, 400}, 1000.0, screens), std::nullopt);
}

}  // namespace
}  // namespace qv
