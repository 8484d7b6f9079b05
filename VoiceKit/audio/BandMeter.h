#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "audio/Spectrum.h"

namespace qv {

// Turns band decibels into feather lengths (0...1) and keeps the statistics of one recording, which
// the finish pipeline logs to tell how loud the voice was in each band.
struct BandMeter {
  // Per band: the sum of the decibels, and of the levels, over the counted frames.
  std::array<float, Spectrum::bandCount> sums{};
  std::array<float, Spectrum::bandCount> lengths{};
  // Frames in which at least one band was above level 0.
  long frames = 0;

  // The levels of `decibels` (same count); counts the frame when any level is above 0.
  std::vector<float> levels(std::span<const float> decibels);

  // "no voice", or the mean decibels and levels per band and the number of counted frames.
  std::string summary() const;
};

}  // namespace qv
