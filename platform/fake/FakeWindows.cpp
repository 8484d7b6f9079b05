/*
 * Logs what the program does to its windows: each window is shared between the caller and the
 * `made` list, so a test can still read its calls and state after the program has let go of it.
 */
#include "platform/fake/FakeWindows.h"

#include <algorithm>

namespace qv {

void FakeWindow::activate() {
  calls.emplace_back("activate");
  visible = true;
  key = true;
}

void FakeWindow::center() { calls.emplace_back("center"); }

// Closing never removes the window from `FakeWindows::made`, and a second close is logged again.
void FakeWindow::close() {
  calls.emplace_back("close");
  visible = false;
  key = false;
}

size_t FakeWindow::count(const std::string& call) const {
  return static_cast<size_t>(std::count(calls.begin(), calls.end(), call));
}

std::shared_ptr<Window> FakeWindows::make(WindowKind kind, Size contentSize, std::string title,
                                          std::any model) {
  auto window = std::make_shared<FakeWindow>();
  made.push_back({kind, contentSize, std::move(title), std::move(model), window});
  return window;
}

std::vector<std::shared_ptr<FakeWindow>> FakeWindows::ofKind(WindowKind kind) const {
  std::vector<std::shared_ptr<FakeWindow>> out;
  for (const auto& m : made)
    if (m.kind == kind) out.push_back(m.window);
  return out;
}

}  // namespace qv
