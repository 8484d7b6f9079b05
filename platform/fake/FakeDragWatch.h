#pragma once

#include <boost/signals2/signal.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/DragWatch.h"

namespace qv {

// A mouse and a drag pasteboard the test works: it presses, drags and releases the left button, and
// says what a drag carries. Monitors can be refused one by one, as a desktop may do.
class FakeDragWatch final : public DragWatch {
 public:
  bool refuseDown = false;
  bool refuseDragged = false;

  // The drag pasteboard: its change count and the types it offers, in order.
  int64_t changeCount = 0;
  std::vector<std::string> offered;
  bool buttonDown = false;

  std::unique_ptr<Monitor> onLeftMouseDown(std::function<void()> handler) override;
  std::unique_ptr<Monitor> onLeftMouseDragged(std::function<void()> handler) override;
  int64_t dragChangeCount() const override { return changeCount; }
  std::optional<std::string> dragAvailableType(const std::vector<std::string>& types) const override;
  bool leftMouseDown() const override { return buttonDown; }

  // The monitors installed now.
  size_t downMonitors() const { return down_.num_slots(); }
  size_t draggedMonitors() const { return dragged_.num_slots(); }

  // The left button goes down, anywhere.
  void press();
  // The mouse moves with the button held; `count` movements, each delivered.
  void drag(int count = 1);
  // A drag of content begins: the drag pasteboard takes `types` and its change count grows. The
  // button is held (a drag always starts from a press).
  void startDrag(std::vector<std::string> types);
  // The left button goes up.
  void release() { buttonDown = false; }

 private:
  class FakeMonitor;
  boost::signals2::signal<void()> down_;
  boost::signals2::signal<void()> dragged_;
};

}  // namespace qv
