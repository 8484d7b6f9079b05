/*
 * Feeds SampleStore blocks of known samples and checks the three things one append call drives:
 * the recording that stops at a limit, the sliding window of the newest 512 samples, and the meter
 * counting the levels computed from that window. The window goes on moving when the recording is
 * full. A reset clears all three.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <numeric>
#include <vector>

#include "audio/Recorder.h"
#include "audio/SampleStore.h"

namespace qv {
namespace {

// Each value tells the sample's position, so comparing vectors shows which samples were kept as
// well as how many.
std::vector<float> ramp(size_t n, float from) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SampleStore, CutsTheBlockThatReachesTheLimitAndAddsNothingAfterIt) {
  SampleStore store;
  store.append(ramp(600, 0), 1000);
  store.append(ramp(600, 600), 1000);
  store.append(ramp(600, 1200), 1000);
  ASSERT_EQ(store.samples.size(), 1000u);
  EXPECT_EQ(store.samples, ramp(1000, 0));
  // The window keeps moving past the limit.
  EXPECT_EQ(store.recent, ramp(512, 1800 - 512));
}

TEST(SampleStore, StopsAtTheRecordersLimitOfTenMinutes) {
  SampleStore store;
  const std::vector<float> block(4'000'000, 0.0f);
  // Twelve million samples go in; the third block is cut after its first 1,600,000.
  for (int i = 0; i < 3; ++i) store.append(block, Recorder::sampleLimit);
  EXPECT_EQ(store.samples.size(), 9'600'000u);
}

TEST(SampleStore, RecentHoldsTheNewest512Samples) {
  SampleStore store;
  std::vector<float> all;
  // Running totals are 100, 441, 446, 1146, 1149 and 1490: below the window, past it, and once
  // with a block longer than the window.
  for (size_t n : {100u, 341u, 5u, 700u, 3u, 341u}) {
    auto block = ramp(n, static_cast<float>(all.size()));
    store.append(block, Recorder::sampleLimit);
    all.insert(all.end(), block.begin(), block.end());
    const size_t keep = std::min<size_t>(all.size(), 512);
    EXPECT_EQ(store.recent, std::vector<float>(all.end() - keep, all.end())) << "after " << all.size();
  }
}

TEST(SampleStore, LevelsComeFromTheRecentWindowAndFeedTheMeter) {
  SampleStore store;
  // Below half a frame the spectrum is not computed: nothing is heard yet.
  std::vector<float> tone(341);
  for (size_t i = 0; i < tone.size(); ++i)
    tone[i] = 0.5f * std::sin(2 * std::numbers::pi_v<float> * 1000 * i / 16000);
  auto first = store.append(std::vector<float>(200, 0.5f), Recorder::sampleLimit);
  EXPECT_EQ(first, std::vector<float>(7, 0.0f));
  EXPECT_EQ(store.meter.frames, 0);

  // The window now holds the last 171 constant samples and all 341 of the tone.
  auto levels = store.append(tone, Recorder::sampleLimit);
  ASSERT_EQ(levels.size(), 7u);
  // 1 kHz lies in band 4.
  EXPECT_GT(levels[4], 0.5f);
  EXPECT_EQ(store.meter.frames, 1);

  store.reset();
  EXPECT_TRUE(store.samples.empty());
  EXPECT_TRUE(store.recent.empty());
  EXPECT_EQ(store.meter.frames, 0);
  EXPECT_EQ(store.meter.sums[4], 0);
}

}  // namespace
}  // namespace qv
