/*
 * Plays mouse events through two Boost signals, which call the connected handlers synchronously
 * inside `press` and `drag`. A handler stays connected as long as the monitor returned for it
 * lives.
 */
#include "platform/fake/FakeDragWatch.h"

#include <algorithm>
#include <utility>

namespace qv {

class FakeDragWatch::FakeMonitor final : public DragWatch::Monitor {
 public:
  explicit FakeMonitor(boost::signals2::connection connection) : connection_(std::move(connection)) {}

 private:
  // Disconnects the handler when the monitor is destroyed.
  boost::signals2::scoped_connection connection_;
};

std::unique_ptr<DragWatch::Monitor> FakeDragWatch::onLeftMouseDown(std::function<void()> handler) {
  if (refuseDown) return nullptr;
  return std::make_unique<FakeMonitor>(down_.connect(std::move(handler)));
}

std::unique_ptr<DragWatch::Monitor> FakeDragWatch::onLeftMouseDragged(std::function<void()> handler) {
  if (refuseDragged) return nullptr;
  return std::make_unique<FakeMonitor>(dragged_.connect(std::move(handler)));
}

std::optional<std::string> FakeDragWatch::dragAvailableType(const std::vector<std::string>& types) const {
  // The caller's order decides, not the offered one: asking for A, B when B, A are offered gives
  // A.
  for (const auto& type : types) {
    if (std::find(offered.begin(), offered.end(), type) != offered.end()) return type;
  }
  return std::nullopt;
}

void FakeDragWatch::press() {
  buttonDown = true;
  down_();
}

void FakeDragWatch::drag(int count) {
  buttonDown = true;
  for (int i = 0; i < count; ++i) dragged_();
}

// Calls no handler; a `drag` afterwards delivers the movement.
void FakeDragWatch::startDrag(std::vector<std::string> types) {
  buttonDown = true;
  offered = std::move(types);
  ++changeCount;
}

}  // namespace qv
