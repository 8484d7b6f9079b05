/*
 * Checks how band decibels become bar levels, and how a meter gathers them into a one-line
 * summary. `levels` both returns the bars and adds the frame to the running sums, but only when
 * some band rises above zero. The summary divides those sums by the frame count, so its tests set
 * the public totals directly and skip `levels`.
 */
#include <gtest/gtest.h>

#include <vector>

#include "audio/BandMeter.h"

namespace qv {
namespace {

struct LevelCase {
  const char* name;
  std::vector<float> decibels;
  std::vector<float> levels;
};

class BandMeterLevels : public ::testing::TestWithParam<LevelCase> {};

TEST_P(BandMeterLevels, MapsDecibelsToLevels) {
  BandMeter meter;
  const auto got = meter.levels(GetParam().decibels);
  ASSERT_EQ(got.size(), GetParam().levels.size());
  for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], GetParam().levels[k], 1e-6) << "band " << k;
}

// The expected values fit (dB + 3k − 8) / 40 for band k, held within 0 and 1. For 30 dB, band 0
// gives 22 / 40 = 0.55 and band 6 gives 40 / 40 = 1. The thresholds case puts each band exactly
// where this reaches 0. Two bands in give two levels out, so seven isn't assumed.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandMeterLevels,
    ::testing::Values(LevelCase{"silence", std::vector<float>(7, -120), std::vector<float>(7, 0)},
                      LevelCase{"loud", std::vector<float>(7, 48), std::vector<float>(7, 1)},
                      // Each higher band is 3 dB more sensitive.
                      LevelCase{"thirtyDecibels",
                                std::vector<float>(7, 30),
                                {0.55f, 0.625f, 0.7f, 0.775f, 0.85f, 0.925f, 1.0f}},
                      LevelCase{"thresholds", {8, 5, 2, -1, -4, -7, -10}, std::vector<float>(7, 0)},
                      LevelCase{"floorOfShortFrames", std::vector<float>(7, -60), std::vector<float>(7, 0)},
                      LevelCase{"sameCountAsGiven", {28, 28}, {0.5f, 0.575f}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BandMeter, CountsOnlyFramesWithSomeLevel) {
  BandMeter meter;
  meter.levels(std::vector<float>(7, -120));
  EXPECT_EQ(meter.frames, 0);
  EXPECT_EQ(meter.summary(), "no voice");

  meter.levels(std::vector<float>{-120, -120, -120, -120, -120, -120, -9});  // band 6 just above 0
  meter.levels(std::vector<float>{28, 10, -120, -120, -120, -120, -120});
  meter.levels(std::vector<float>(7, -120));
  EXPECT_EQ(meter.frames, 2);
  // A counted frame adds the raw decibels of every band, even its silent ones: -120 + 28 = -92.
  // The two frames that are silent throughout add nothing.
  EXPECT_FLOAT_EQ(meter.sums[0], -92);
  EXPECT_FLOAT_EQ(meter.sums[6], -129);
  EXPECT_FLOAT_EQ(meter.lengths[0], 0.5f);
  EXPECT_FLOAT_EQ(meter.lengths[1], 0.125f);
  EXPECT_FLOAT_EQ(meter.lengths[6], 0.025f);
}

struct SummaryCase {
  std::array<float, 7> sums;
  std::array<float, 7> lengths;
  long frames;
  const char* text;
};

class BandMeterSummary : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(BandMeterSummary, Formats) {
  BandMeter meter;
  meter.sums = GetParam().sums;
  meter.lengths = GetParam().lengths;
  meter.frames = GetParam().frames;
  EXPECT_EQ(meter.summary(), GetParam().text);
}

// Sums and lengths are averaged over the frames: 255 / 10 = 25.5 prints as 26, and 0.06 / 10 =
// 0.006 prints as 0.01. A mean of -0.5 keeps its sign and prints as -0. With no frames the text
// replaces a division by zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, BandMeterSummary,
    ::testing::Values(
        SummaryCase{{}, {}, 0, "no voice"},
        SummaryCase{{-420, 100, 255, 0, 0, 0, -5},
                    {5, 2.5f, 10, 0, 0, 0.04f, 0.06f},
                    10,
                    "dB [-42 10 26 0 0 0 -0] bars [0.50 0.25 1.00 0.00 0.00 0.00 0.01] over 10 frames"},
        SummaryCase{{30, 31, 32, 33, 34, 35, 36},
                    {0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1, 1},
                    1,
                    "dB [30 31 32 33 34 35 36] bars [0.50 0.60 0.70 0.80 0.90 1.00 1.00] over 1 frames"}));

}  // namespace
}  // namespace qv
