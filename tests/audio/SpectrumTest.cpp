/*
 * Checks the seven-band spectrum from its parts up to its results: first the band edges in Hz,
 * then the FFT bins those edges select, then the decibels per band. The decibels of generated
 * tones and noise are compared with a slow DFT written here, which shares no code with Spectrum.
 * Further tests pin the fixed answers for short, silent and outdated input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <vector>

#include "audio/Spectrum.h"

namespace qv {
namespace {

constexpr double pi = std::numbers::pi;

TEST(SpectrumEdges, RunFrom120HzToJustBelow4kHz) {
  const float expected[] = {120.0f,    198.032f,   326.8056f,  539.3163f,
                            890.0157f, 1468.7632f, 2423.8508f, 3999.9998f};
  // The edges are evenly spaced on a logarithmic scale, each about 1.65 times the one before.
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(Spectrum::edges()[k], expected[k], 0.0005f) << k;
  // Just below 4000, so the top band ends at bin 126, not 127.
  EXPECT_LT(Spectrum::edges()[7], 4000.0f);
}

TEST(SpectrumBins, MatchTheBandTable) {
  // Each range includes lo and excludes hi, so neighbouring bands share no bin. At 16 kHz a bin of
  // the 512-point frame is 31.25 Hz wide, and an edge falls in the bin found by rounding down:
  // 198.032 / 31.25 = 6.3 gives 6.
  const Spectrum::BinRange expected[] = {{3, 6}, {6, 10}, {10, 17}, {17, 28}, {28, 47}, {47, 77}, {77, 127}};
  for (int b = 0; b < 7; ++b) {
    EXPECT_EQ(Spectrum::bins(b).lo, expected[b].lo) << b;
    EXPECT_EQ(Spectrum::bins(b).hi, expected[b].hi) << b;
  }
}

// An independent reference: a plain DFT in double precision of the zero-padded, Hann-windowed frame,
// with the packed real FFT's factor of two, the peak per band, in dB.
std::vector<float> reference(const std::vector<float>& samples) {
  constexpr int n = 512;
  std::vector<double> frame(n, 0.0);
  const size_t take = std::min<size_t>(samples.size(), n);
  // Samples are aligned to the end of the frame: 300 of them fill places 212 to 511, and of 2000
  // the last 512 are taken.
  for (size_t i = 0; i < take; ++i) frame[n - take + i] = samples[samples.size() - take + i];
  // The window spans all 512 places, padding included, and divides by n rather than n - 1, the
  // periodic form of Hann.
  for (int i = 0; i < n; ++i) frame[i] *= 0.5 * (1 - std::cos(2 * pi * i / n));
  const int bands[7][2] = {{3, 5}, {6, 9}, {10, 16}, {17, 27}, {28, 46}, {47, 76}, {77, 126}};
  std::vector<float> out;
  for (const auto& band : bands) {
    // Starting above zero keeps the logarithm finite and puts the floor at -120 dB.
    double peak = 0.000001;
    for (int k = band[0]; k <= band[1]; ++k) {
      std::complex<double> sum;
      for (int i = 0; i < n; ++i) sum += frame[i] * std::polar(1.0, -2 * pi * k * i / n);
      peak = std::max(peak, 2 * std::abs(sum));
    }
    out.push_back(static_cast<float>(20 * std::log10(peak)));
  }
  return out;
}

std::vector<float> tones(size_t n, std::vector<std::pair<double, double>> parts) {
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i)
    for (auto [hz, amplitude] : parts)
      s[i] += static_cast<float>(amplitude * std::sin(2 * pi * hz * i / 16000));
  return s;
}

// A fixed seed gives the same noise in every run. The upper 24 bits of the state fit a float
// exactly, and the result lies in [-0.5, 0.5).
std::vector<float> noise(size_t n) {
  std::vector<float> s(n);
  uint32_t state = 12345;
  for (auto& x : s) {
    state = state * 1664525u + 1013904223u;
    x = static_cast<float>(state >> 8) / static_cast<float>(1 << 24) - 0.5f;
  }
  return s;
}

struct SignalCase {
  const char* name;
  std::vector<float> samples;
};

// The plain TESTs below share this name but not the fixture, so they have no GetParam().
class SpectrumDecibels : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SpectrumDecibels, AgreesWithAPlainDft) {
  const auto got = Spectrum::decibels(GetParam().samples);
  const auto want = reference(GetParam().samples);
  ASSERT_EQ(got.size(), 7u);
  for (int b = 0; b < 7; ++b) {
    // Far below the signal, single-precision round-off is all there is; it only has to stay there.
    if (want[b] > -40) {
      EXPECT_NEAR(got[b], want[b], 0.02) << "band " << b;
    } else {
      EXPECT_LT(got[b], -40) << "band " << b;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, SpectrumDecibels,
                         ::testing::Values(SignalCase{"tone1kHz", tones(512, {{1000, 0.5}})},
                                           SignalCase{"offBinTone", tones(512, {{1010, 0.5}})},
                                           SignalCase{"threeTones",
                                                      tones(512, {{200, 0.3}, {700, 0.05}, {3000, 0.2}})},
                                           SignalCase{"noise", noise(512)},
                                           // Padded with zeros in front.
                                           SignalCase{"shortFrame", tones(300, {{450, 0.4}, {2000, 0.1}})},
                                           SignalCase{"exactlyHalf", noise(256)},
                                           // Only the newest 512 count.
                                           SignalCase{"longFrame", tones(2000, {{150, 0.2}, {1200, 0.6}})}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SpectrumDecibels, FullScaleToneInItsBandReadsAsTheWindowedPeak) {
  // A 1 kHz sine of amplitude 1 sits on bin 32 (band 4): |DFT| = 512/4 under the Hann window, doubled.
  const auto db = Spectrum::decibels(tones(512, {{1000, 1.0}}));
  EXPECT_NEAR(db[4], 20 * std::log10(256.0), 0.01);
}

TEST(SpectrumDecibels, TooFewSamplesGiveTheFloor) {
  // 255 is one sample short of half a frame; the exactlyHalf case above shows that 256 are
  // computed. This floor of -60 dB differs from the -120 dB of computed silence.
  for (size_t n : {0u, 1u, 255u}) {
    const auto db = Spectrum::decibels(tones(n, {{1000, 1.0}}));
    EXPECT_EQ(db, std::vector<float>(7, -60.0f)) << n;
  }
}

TEST(SpectrumDecibels, SilenceGivesTheMagnitudeFloor) {
  const auto db = Spectrum::decibels(std::vector<float>(512, 0.0f));
  for (float v : db) EXPECT_FLOAT_EQ(v, -120.0f);
}

TEST(SpectrumDecibels, OlderSamplesThanTheLast512AreIgnored) {
  auto s = tones(100, {{1000, 1.0}});
  // The 512 zeros go behind the tone and push all of it out of the frame.
  s.resize(612, 0.0f);
  for (float v : Spectrum::decibels(s)) EXPECT_FLOAT_EQ(v, -120.0f);
}

}  // namespace
}  // namespace qv
