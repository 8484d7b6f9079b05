/*
 * Maps each band's decibels to a bar length and totals both for a per-recording mean. Frames with
 * every bar at zero stay out of the totals, so pauses do not pull the means down.
 */
#include "audio/BandMeter.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace qv {

namespace {

std::string format(const char* pattern, double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, pattern, value);
  return buffer;
}

}  // namespace

std::vector<float> BandMeter::levels(std::span<const float> decibels) {
  std::vector<float> result(decibels.size());
  bool heard = false;
  for (size_t k = 0; k < decibels.size(); ++k) {
    // Higher bands carry less energy in speech, so each is 3 dB more sensitive than the one below.
    float level = (decibels[k] + 3.0f * static_cast<float>(k) - 8.0f) / 40.0f;
    // Band 0 rises from 8 dB to 48 dB; in band 6, 10 dB gives (10 + 18 - 8) / 40 = 0.5. NaN is
    // tested first because clamp would let it through.
    result[k] = std::isnan(level) ? 0.0f : std::clamp(level, 0.0f, 1.0f);
    heard = heard || result[k] > 0;
  }
  if (heard) {
    ++frames;
    for (size_t k = 0; k < std::min(decibels.size(), sums.size()); ++k) {
      sums[k] += decibels[k];
      lengths[k] += result[k];
    }
  }
  return result;
}

std::string BandMeter::summary() const {
  if (frames < 1) return "no voice";
  const auto n = static_cast<float>(frames);
  std::string out = "dB [";
  for (size_t k = 0; k < sums.size(); ++k) out += (k ? " " : "") + format("%.0f", sums[k] / n);
  out += "] bars [";
  for (size_t k = 0; k < lengths.size(); ++k) out += (k ? " " : "") + format("%.2f", lengths[k] / n);
  out += "] over " + std::to_string(frames) + " frames";
  return out;
}

}  // namespace qv
