#pragma once

#include <optional>

#include "ports/Accessibility.h"
#include "ports/Workspace.h"

namespace qv {

// Finds the text caret of the focused application on screen, so the wing can sit next to it.
namespace Caret {

// How long one accessibility call may take before the search gives up: the caret is asked for on a
// timer, and a hung application must not stall the main thread.
constexpr double messagingTimeout = 0.1;

// The caret's rectangle in screen coordinates (origin bottom-left, y up), or nothing when it cannot
// be found. Main thread only. The first call for each application process asks it to build its
// accessibility tree, once for the life of this process.
std::optional<Rect> rect(Accessibility& accessibility, const Workspace& workspace);

// Turns an accessibility rectangle (origin top-left of the primary screen, y down) into screen
// coordinates. `mainHeight` is the primary screen's height; when not given, the first screen of
// `workspace` gives it (0 without screens). Nothing for a rectangle that cannot be a caret: not above
// 0 and below 400 points tall, or at the origin.
std::optional<Rect> toScreen(const Rect& rect, std::optional<double> mainHeight, const Workspace& workspace);

}  // namespace Caret
}  // namespace qv
