/*
 * Computes the feathers' rectangles from the band levels, and from them how far left the drawing
 * reaches.
 */
#include "audio/Wing.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace qv {

namespace Wing {

std::vector<Bar> bars(std::span<const float> levels) {
  static constexpr std::array<int, feathers> offsets = {3, 2, 1, 0, 1, 2, 3};
  std::vector<Bar> result;
  result.reserve(feathers);
  for (int i = 0; i < feathers; ++i) {
    float level = i < static_cast<int>(levels.size()) ? levels[i] : 0.0f;
    double a = std::isnan(level) ? 0.0 : std::clamp(static_cast<double>(level), 0.0, 1.0);
    // Widths run from 2 to 7.5. Outer feathers end at 3 - 0.5 = 2.5, the right edge.
    double width = 2 + 5.5 * a;
    result.push_back({offsets[i] - 0.5 - width, static_cast<double>(i), width, 0.86, a});
  }
  return result;
}

}  // namespace Wing

double WingView::leftEdge(std::span<const float> levels, bool fitted) {
  // The middle feather at full level: 0 - 0.5 - 7.5 = -8.
  if (!fitted) return -8;
  double left = rightEdge;
  for (const auto& bar : Wing::bars(levels)) left = std::min(left, bar.x);
  return left;
}

}  // namespace qv
