// Converting between the port's UTF-16 offsets and a toolkit's own (code points for GTK, UTF-16
// units for Qt), on text whose characters outside the BMP make the two counts differ.
#include <gtest/gtest.h>

#include <string>

#include "platform/linux/AtspiAccessibility.h"

namespace qv {
namespace {

// "a😀b e\u0301c": 7 code points, 8 UTF-16 units; the emoji is units 1-2.
const std::u16string text = u"a\U0001F600b e\u0301c";

TEST(AtspiOffsetsTest, ToTheToolkitsUnits) {
  struct Case {
    int64_t offset;
    bool roundUp;
    int64_t codePoints, units;
  };
  const Case cases[] = {
      {0, false, 0, 0},
      {1, false, 1, 1},
      {3, false, 2, 3},
      {8, false, 7, 8},
      // Inside the surrogate pair: a start goes before it, an end after it.
      {2, false, 1, 1},
      {2, true, 2, 3},
      // Out of range: clamped to the text.
      {-5, false, 0, 0},
      {99, true, 7, 8},
      // A combining mark is a code point of its own.
      {6, false, 5, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + (c.roundUp ? " up" : " down"));
    EXPECT_EQ(AtspiAccessibility::toElementUnits(text, c.offset, true, c.roundUp), c.codePoints);
    EXPECT_EQ(AtspiAccessibility::toElementUnits(text, c.offset, false, c.roundUp), c.units);
  }
}

TEST(AtspiOffsetsTest, FromTheToolkitsUnits) {
  struct Case {
    int64_t offset, fromCodePoints, fromUnits;
  };
  const Case cases[] = {{0, 0, 0}, {1, 1, 1}, {2, 3, 2}, {7, 8, 7}, {8, 8, 8}, {50, 8, 8}, {-1, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(AtspiAccessibility::fromElementUnits(text, c.offset, true), c.fromCodePoints);
    EXPECT_EQ(AtspiAccessibility::fromElementUnits(text, c.offset, false), c.fromUnits);
  }
  // A text ending in a lone high surrogate does not run past its end.
  EXPECT_EQ(AtspiAccessibility::fromElementUnits(u"a\xD83D", 5, true), 2);
}

}  // namespace
}  // namespace qv
