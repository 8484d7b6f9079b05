/*
 * Checks sample conversion, the WAV layout and speech detection on small inputs built in memory.
 * The WAV tests read header fields and samples back from the byte vector at fixed offsets, through
 * little-endian helpers that do no bounds checking, so the size is asserted before several fields
 * are read. The parameterised suites run one assertion body over a table of cases, with conversion
 * checked both directly and through a whole file.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/Audio.h"

namespace qv {
namespace {

uint32_t u32(const std::vector<uint8_t>& b, size_t at) {
  // The top byte is widened before the shift because a value of 128 or more moved up 24 places
  // doesn't fit in a signed `int`.
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
// Reinterprets the 16 bits as two's complement: 0x8001 reads as -32767.
int16_t s16(const std::vector<uint8_t>& b, size_t at) { return static_cast<int16_t>(u16(b, at)); }
std::string tag(const std::vector<uint8_t>& b, size_t at) {
  return std::string(b.begin() + at, b.begin() + at + 4);
}

TEST(AudioWav, EmptyRecordingIsTheHeaderAlone) {
  const auto b = Audio::wav({}, 16000);
  ASSERT_EQ(b.size(), 44u);
  EXPECT_EQ(tag(b, 0), "RIFF");
  // The size field leaves out the first 8 bytes of the file: 44 − 8 = 36.
  EXPECT_EQ(u32(b, 4), 36u);
  EXPECT_EQ(tag(b, 8), "WAVE");
  EXPECT_EQ(tag(b, 12), "fmt ");
  EXPECT_EQ(u32(b, 16), 16u);
  EXPECT_EQ(u16(b, 20), 1u);
  EXPECT_EQ(u16(b, 22), 1u);
  EXPECT_EQ(u32(b, 24), 16000u);
  // Bytes per second: 16000 samples × 1 channel × 2 bytes.
  EXPECT_EQ(u32(b, 28), 32000u);
  EXPECT_EQ(u16(b, 32), 2u);
  EXPECT_EQ(u16(b, 34), 16u);
  EXPECT_EQ(tag(b, 36), "data");
  EXPECT_EQ(u32(b, 40), 0u);
}

TEST(AudioWav, ClipsScalesAndTruncatesEachSampleLittleEndian) {
  const std::vector<float> samples = {2.0f, -3.0f, 0.25f};
  const auto b = Audio::wav(samples, 16000);
  ASSERT_EQ(b.size(), 50u);
  EXPECT_EQ(u32(b, 4), 42u);
  EXPECT_EQ(u32(b, 40), 6u);
  EXPECT_EQ(s16(b, 44), 32767);
  // Clipping is symmetric: the lowest value is -32767, never -32768.
  EXPECT_EQ(s16(b, 46), -32767);
  // 0.25 × 32767 = 8191.75, which is cut to 8191; rounding would give 8192.
  EXPECT_EQ(s16(b, 48), 8191);
  // Low byte first.
  EXPECT_EQ(b[44], 0xFF);
  EXPECT_EQ(b[45], 0x7F);
}

TEST(AudioWav, HeaderFollowsTheSampleRate) {
  const auto b = Audio::wav(std::vector<float>(3, 0.0f), 44100);
  EXPECT_EQ(u32(b, 24), 44100u);
  EXPECT_EQ(u32(b, 28), 88200u);
}

struct SampleCase {
  float in;
  int16_t out;
};

class AudioPcm16 : public ::testing::TestWithParam<SampleCase> {};

TEST_P(AudioPcm16, ConvertsOneSample) {
  EXPECT_EQ(Audio::pcm16(GetParam().in), GetParam().out);
  const std::vector<float> one = {GetParam().in};
  EXPECT_EQ(s16(Audio::wav(one, 16000), 44), GetParam().out);
}

// Halves show that the cut is towards zero on both sides: ±16383.5 becomes ±16383, where rounding
// down would give -16384. The tiny values scale to about ±0.66 and become 0. NaN becomes 0, and
// infinities clip like any other value out of range.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioPcm16,
    ::testing::Values(SampleCase{1.0f, 32767}, SampleCase{-1.0f, -32767}, SampleCase{0.5f, 16383},
                      SampleCase{-0.5f, -16383}, SampleCase{-0.00002f, 0}, SampleCase{0.00002f, 0},
                      SampleCase{0.0f, 0}, SampleCase{1.0001f, 32767}, SampleCase{-1.5f, -32767},
                      // Values a broken device or filter may produce must never be undefined.
                      SampleCase{std::numeric_limits<float>::quiet_NaN(), 0},
                      SampleCase{std::numeric_limits<float>::infinity(), 32767},
                      SampleCase{-std::numeric_limits<float>::infinity(), -32767},
                      SampleCase{std::numeric_limits<float>::max(), 32767}));

std::vector<float> constant(size_t n, float value) { return std::vector<float>(n, value); }

struct SpeechCase {
  const char* name;
  std::vector<float> samples;
  bool speech;
};

class AudioHasSpeech : public ::testing::TestWithParam<SpeechCase> {};

TEST_P(AudioHasSpeech, JudgesEachFiftyMillisecondWindow) {
  EXPECT_EQ(Audio::hasSpeech(GetParam().samples), GetParam().speech);
}

std::vector<float> quietThenLoudWindow() {
  // Silence, then one window at -39.2 dB: enough on its own.
  auto s = constant(8000, 0.0f);
  auto loud = constant(800, 0.011f);
  s.insert(s.end(), loud.begin(), loud.end());
  return s;
}

std::vector<float> loudLastSample() {
  // With windows of 800 samples, the second holds this one sample. Skipping an incomplete window
  // at the end would miss it.
  auto s = constant(801, 0.0f);
  s.back() = 0.5f;
  return s;
}

std::vector<float> loudStraddlingTwoWindows() {
  // 400 loud samples at the end of one window and 400 at the start of the next: each window's RMS is
  // the loud level divided by the square root of two, which falls below the threshold.
  auto s = constant(1600, 0.0f);
  // Each window's RMS is 0.0145 / √2 ≈ 0.01025, or -39.8 dB. A sliding window could cover samples
  // 400 to 1199 whole, reach -36.8 dB and wrongly report speech.
  for (size_t i = 400; i < 1200; ++i) s[i] = 0.0145f;
  return s;
}

std::vector<float> alternatingSigns() {
  std::vector<float> s(800);
  // The mean is zero while the RMS is 0.011, so averaging the signed samples would hear silence.
  for (size_t i = 0; i < s.size(); ++i) s[i] = i % 2 ? 0.011f : -0.011f;
  return s;
}

// Together the cases place the threshold between an RMS of 0.01025, which is not speech, and
// 0.011, which is. The long noise case covers 60 windows, so quiet sound must not add up over
// time.
INSTANTIATE_TEST_SUITE_P(
    Cases, AudioHasSpeech,
    ::testing::Values(SpeechCase{"empty", {}, false}, SpeechCase{"silence", constant(800, 0.0f), false},
                      SpeechCase{"justAboveThreshold", constant(800, 0.011f), true},
                      SpeechCase{"justBelowThreshold", constant(800, 0.010f), false},
                      SpeechCase{"longQuietNoise", constant(48000, 0.010f), false},
                      SpeechCase{"laterWindow", quietThenLoudWindow(), true},
                      SpeechCase{"lastShortWindow", loudLastSample(), true},
                      SpeechCase{"windowsDoNotOverlap", loudStraddlingTwoWindows(), false},
                      SpeechCase{"rmsNotMean", alternatingSigns(), true},
                      SpeechCase{"nanIsNotSpeech", constant(800, std::numeric_limits<float>::quiet_NaN()),
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qv
