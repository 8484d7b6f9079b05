#pragma once

#include <vector>

#include "platform/Workspace.h"

namespace qv {

// Screens set by the test; one 1440 x 900 screen with a 25-point menu bar at the start.
class FakeWorkspace final : public Workspace {
 public:
  std::vector<Screen> screenList{Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};

  std::vector<Screen> screens() const override { return screenList; }
};

}  // namespace qv
