#pragma once

#include <span>
#include <vector>

namespace qv {

// The emblem's seven feathers, laid out on a grid of one unit per feather row, y growing downwards.
// Each feather has a fixed right end and grows leftwards with its band's level; the outer feathers
// end furthest right and the middle one furthest left, so together they form a wing pointing left.
namespace Wing {

struct Bar {
  double x;
  double y;
  double width;
  double height;
  // The level drawn, 0...1.
  double band;

  bool operator==(const Bar&) const = default;
};

constexpr int feathers = 7;

// One feather per band, lowest band on top. Levels are clamped to 0...1; a missing band counts as 0.
std::vector<Bar> bars(std::span<const float> levels);

}  // namespace Wing

// The view that draws the wing; the drawing itself belongs to the desktop layer, the geometry is here.
struct WingView {
  std::vector<float> bands;
  // Points per grid unit.
  double unit = 1;
  // Whether the width follows the current feathers, or stays that of the widest possible wing.
  bool fitted = false;

  // The right end of every feather, whatever the levels: the drawing spans leftEdge...rightEdge.
  static constexpr double rightEdge = 2.5;

  // The leftmost x to show: the current wing's when fitted, else the longest possible middle feather's.
  static double leftEdge(std::span<const float> levels, bool fitted);
};

}  // namespace qv
