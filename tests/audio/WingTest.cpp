/*
 * Pins down the arithmetic that turns sound levels into seven feathers, and the left edge of the
 * view around them. In these cases a feather is 2 + 5.5 x level wide and grows leftwards from a
 * fixed right end, so its x is the right end minus the width. The left edge follows the
 * furthest-reaching feather when the view is fitted and stays at -8 otherwise.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "audio/Wing.h"

namespace qv {
namespace {

TEST(WingBars, SilentWingHasShortFeathersWithFixedRightEnds) {
  const auto bars = Wing::bars({});
  ASSERT_EQ(bars.size(), 7u);
  // The ends mirror around the middle feather at index 3, which sits furthest left.
  const double rightEnds[] = {2.5, 1.5, 0.5, -0.5, 0.5, 1.5, 2.5};
  for (int i = 0; i < 7; ++i) {
    EXPECT_DOUBLE_EQ(bars[i].width, 2) << i;
    EXPECT_DOUBLE_EQ(bars[i].x + bars[i].width, rightEnds[i]) << i;
    EXPECT_DOUBLE_EQ(bars[i].y, i);
    EXPECT_DOUBLE_EQ(bars[i].height, 0.86);
    EXPECT_DOUBLE_EQ(bars[i].band, 0);
  }
}

TEST(WingBars, FullLevelsGrowEveryFeatherLeftwards) {
  const auto bars = Wing::bars(std::vector<float>(7, 1.0f));
  for (const auto& bar : bars) EXPECT_DOUBLE_EQ(bar.width, 7.5);
  // The middle feather gives -0.5 - 7.5 = -8, the first one 2.5 - 7.5 = -5.
  EXPECT_DOUBLE_EQ(bars[3].x, -8);
  EXPECT_DOUBLE_EQ(bars[0].x, -5);
}

TEST(WingBars, LevelsAreClampedAndMissingBandsCountAsZero) {
  // Below 0 becomes 0, above 1 becomes 1 and NaN becomes 0; the three bands not given are 0 as
  // well.
  const std::vector<float> levels = {-0.5f, 2.0f, 0.5f, std::numeric_limits<float>::quiet_NaN()};
  const auto bars = Wing::bars(levels);
  const double bands[] = {0, 1, 0.5, 0, 0, 0, 0};
  for (int i = 0; i < 7; ++i) {
    EXPECT_DOUBLE_EQ(bars[i].band, bands[i]) << i;
    EXPECT_DOUBLE_EQ(bars[i].width, 2 + 5.5 * bands[i]) << i;
  }
  EXPECT_DOUBLE_EQ(bars[2].x, 0.5 - 4.75);
}

TEST(WingBars, ExtraLevelsAreIgnored) { EXPECT_EQ(Wing::bars(std::vector<float>(9, 0.2f)).size(), 7u); }

struct EdgeCase {
  std::vector<float> levels;
  bool fitted;
  double left;
};

class WingViewLeftEdge : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(WingViewLeftEdge, FollowsTheFeathersOnlyWhenFitted) {
  EXPECT_DOUBLE_EQ(WingView::leftEdge(GetParam().levels, GetParam().fitted), GetParam().left);
}

INSTANTIATE_TEST_SUITE_P(Cases, WingViewLeftEdge,
                         ::testing::Values(EdgeCase{std::vector<float>(7, 0), true, -2.5},
                                           EdgeCase{std::vector<float>(7, 0), false, -8},
                                           EdgeCase{std::vector<float>(7, 1), true, -8},
                                           EdgeCase{std::vector<float>(7, 1), false, -8},
                                           // An outer feather at full length reaches x = -5; the middle
                                           // one at 0.2 reaches -3.6.
                                           EdgeCase{{1, 0, 0, 0.2f, 0, 0, 0}, true, -5},
                                           EdgeCase{{}, true, -2.5}));

// A silent middle feather starts at -0.5 - 2 = -2.5, and the right edge is 2.5.
TEST(WingViewLeftEdge, SilentFittedWingIsFiveUnitsWide) {
  EXPECT_DOUBLE_EQ(WingView::rightEdge - WingView::leftEdge({}, true), 5);
}

}  // namespace
}  // namespace qv
