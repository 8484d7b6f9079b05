/*
 * Moves the level bands part of the way toward each new reading and sizes the frame for the live
 * words.
 */
#include "ui/OverlayModel.h"

#include <algorithm>
#include <cmath>

namespace qv {

void OverlayModel::push(const std::vector<float>& levels) {
  const std::vector<float>& old = bands.get();
  const size_t count = std::min(old.size(), levels.size());
  std::vector<float> next(count);
  for (size_t i = 0; i < count; ++i) {
    const float level = levels[i];
    // From 0.5, a level of 1 gives 0.65 and a level of 0 gives 0.44.
    next[i] = old[i] + (level - old[i]) * (level > old[i] ? rise : fall);
  }
  bands = std::move(next);
}

double liveTextWidth(const TextMeasurer& measurer, std::string_view text) {
  const double measured = measurer.width(text, liveTextPointSize, TextMeasurer::Weight::regular);
  return std::min(std::ceil(measured) + 2, maxLiveTextWidth);
}

}  // namespace qv
