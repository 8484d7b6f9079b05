/*
 * In-memory panels for tests: calls that move, show or focus a panel write their name to a log and
 * then change plain fields. The factory hands out the same object it keeps, so a test can inspect
 * the panel the program is using. The workspace is passed on when a panel is made, so it has to be
 * set before that.
 */
#include "platform/fake/FakePanels.h"

#include <algorithm>

namespace qv {

void FakePanel::setOrigin(Point origin) {
  calls.emplace_back("setOrigin");
  rect.x = origin.x;
  rect.y = origin.y;
}

void FakePanel::setSize(Size size) {
  calls.emplace_back("setSize");
  rect.width = size.width;
  rect.height = size.height;
}

void FakePanel::setFrame(Rect frame) {
  calls.emplace_back("setFrame");
  rect = frame;
}

// Picks the screen sharing the largest area with the panel. The strict comparison gives a tie to
// the screen listed first, and a panel that merely touches a screen's edge, or has no area, is on
// none.
std::optional<Workspace::Screen> FakePanel::screen() const {
  if (!workspace) return std::nullopt;
  std::optional<Workspace::Screen> best;
  double bestArea = 0;
  for (const auto& candidate : workspace->screens()) {
    const Rect& f = candidate.frame;
    const double w = std::min(rect.maxX(), f.maxX()) - std::max(rect.minX(), f.minX());
    const double h = std::min(rect.maxY(), f.maxY()) - std::max(rect.minY(), f.minY());
    if (w > 0 && h > 0 && w * h > bestArea) {
      bestArea = w * h;
      best = candidate;
    }
  }
  return best;
}

void FakePanel::makeKey() {
  calls.emplace_back("makeKey");
  // Focus needs a shown panel, so ordering it front must come first; the call is logged either
  // way.
  if (kind == PanelKind::conversationWindow && visible) key = true;
}

void FakePanel::orderFrontRegardless() {
  calls.emplace_back("orderFrontRegardless");
  visible = true;
}

void FakePanel::orderOut() {
  calls.emplace_back("orderOut");
  visible = false;
  key = false;
}

size_t FakePanel::count(const std::string& call) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

std::shared_ptr<Panel> FakePanels::make(PanelKind kind, Size size, std::any model) {
  auto panel = std::make_shared<FakePanel>(kind, size);
  panel->workspace = workspace;
  made.push_back(Made{kind, size, std::move(model), panel});
  return panel;
}

std::vector<std::shared_ptr<FakePanel>> FakePanels::ofKind(PanelKind kind) const {
  std::vector<std::shared_ptr<FakePanel>> found;
  for (const auto& m : made) {
    if (m.kind == kind) found.push_back(m.panel);
  }
  return found;
}

}  // namespace qv
