#pragma once

#include <vector>

namespace qv {

// A rectangle in points. Screen rectangles have their origin at the bottom-left of the primary screen
// with y growing upwards; rectangles that come from the accessibility interface have it at the
// top-left with y growing downwards. Each function says which it gives.
struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool operator==(const Rect&) const = default;
};

// The desktop around the program: its screens (and, as the system grows, the frontmost application,
// opening links and the like). Main thread only.
class Workspace {
 public:
  struct Screen {
    // The whole screen, in screen coordinates.
    Rect frame;
    // What windows may use: the frame without panels and docks.
    Rect visibleFrame;
    bool operator==(const Screen&) const = default;
  };

  virtual ~Workspace() = default;

  // Every screen attached now; the first is the primary one (the one whose bottom-left corner is the
  // origin). Empty when there is no screen at all.
  virtual std::vector<Screen> screens() const = 0;
};

}  // namespace qv
