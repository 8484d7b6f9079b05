#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/Observable.h"

namespace qv {

// A point in points; in screen coordinates unless a function says otherwise.
struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

// A width and a height in points.
struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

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
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
  // Half-open, as pointer hit-testing is: a point on the right or top edge belongs to the next
  // rectangle over.
  bool contains(Point p) const { return p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY(); }
  bool operator==(const Rect&) const = default;
};

// An application that runs with its own windows.
struct RunningApplication {
  // A stable id per application, in the form the clean-up style lists use; may be empty when the
  // application cannot be told apart from others.
  std::string bundleID;
  int32_t pid = 0;
  // The name the user knows it by, for the history; may be empty.
  std::string name;
  // Which of its windows has the focus, as the desktop names windows; 0 where the desktop does not
  // tell. Two windows of one application are two places to type into.
  uint64_t window = 0;
  bool operator==(const RunningApplication&) const = default;
};

// The desktop around the program: its screens and the pointer, the application in front, opening
// links, and the computer waking from sleep. Main thread only.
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
  // The screen the user is working on (the one holding the focused window); none when there is no
  // screen at all.
  virtual std::optional<Screen> mainScreen() const = 0;
  // Where the mouse pointer is, in screen coordinates.
  virtual Point mouseLocation() const = 0;
  // The screen the user is working on: the one under the pointer, else the main one; none without any
  // screen.
  std::optional<Screen> screenUnderMouse() const {
    const Point mouse = mouseLocation();
    for (const auto& screen : screens()) {
      if (screen.frame.contains(mouse)) return screen;
    }
    return mainScreen();
  }

  // The application whose window has the keyboard focus, if any.
  virtual std::optional<RunningApplication> frontmostApplication() const = 0;
  // Brings the application's window (`window`, where set; otherwise its newest one) to the front and
  // gives it the focus; false when the desktop refused or the window is gone.
  virtual bool activate(const RunningApplication& application) = 0;
  // Opens a web address (http or https) in the user's browser, or a mail address (mailto) in their
  // mail program; false for any other kind of address, or when nothing could open it.
  virtual bool openURL(const std::string& url) = 0;

  // Calls `handler` on the main thread each time the computer wakes from sleep, while the
  // subscription lives.
  virtual Subscription onWake(std::function<void()> handler) = 0;
};

}  // namespace qv
