#pragma once

#include <array>
#include <span>
#include <vector>

namespace qv::Spectrum {

constexpr int bandCount = 7;
constexpr int size = 512;
constexpr float sampleRate = 16000;
// What `decibels` answers for fewer than `size / 2` samples.
constexpr float floorDecibels = -60;

// The eight band edges in Hz, from 120 Hz to just below 4000 Hz, evenly spaced on a log scale.
const std::array<float, bandCount + 1>& edges();

// The FFT bins [lo, hi) whose peak stands for band `band` (16 kHz, 512 points: 31.25 Hz a bin).
struct BinRange {
  int lo;
  int hi;
};
BinRange bins(int band);

// The seven band values in dB of the newest `size` samples (16 kHz mono): Hann-windowed FFT, the peak
// magnitude in each band. Magnitudes count twice the DFT coefficient's modulus, the convention the
// level thresholds were tuned on. Fewer than 256 samples give seven times `floorDecibels`; a short
// frame is padded with zeros in front. Safe to call from any thread.
std::vector<float> decibels(std::span<const float> samples);

}  // namespace qv::Spectrum
