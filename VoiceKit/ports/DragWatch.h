#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv {

// What the drop wing watches to notice that something is being dragged anywhere on the desktop: the
// left mouse button going down and being dragged in every application, the drag pasteboard (what the
// drag in progress carries) and whether the button is held now. The program never takes these events
// away from the application they belong to. Main thread only; handlers are called on the main thread.
class DragWatch {
 public:
  // One installed monitor. Dropping it stops the deliveries.
  class Monitor {
   public:
    virtual ~Monitor() = default;
  };

  virtual ~DragWatch() = default;

  // Calls `handler` on every press of the left mouse button in any application until the monitor is
  // dropped. Null when the desktop refuses the monitor.
  [[nodiscard]] virtual std::unique_ptr<Monitor> onLeftMouseDown(std::function<void()> handler) = 0;
  // Calls `handler` on every movement of the mouse while the left button is held, in any application.
  // Null when the desktop refuses the monitor.
  [[nodiscard]] virtual std::unique_ptr<Monitor> onLeftMouseDragged(std::function<void()> handler) = 0;

  // Grows each time a drag puts new content on the drag pasteboard; a plain press or a window being
  // moved leaves it as it is.
  virtual int64_t dragChangeCount() const = 0;
  // The first of `types` the drag pasteboard offers, in the order given; none when it offers none.
  virtual std::optional<std::string> dragAvailableType(const std::vector<std::string>& types) const = 0;

  // The left mouse button is held down right now.
  virtual bool leftMouseDown() const = 0;
};

}  // namespace qv
