#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/DragWatch.h"

// Xlib's own headers stay out of this one: their macros (None, Bool, Status...) break Qt's.
struct _XDisplay;
union _XEvent;

namespace qv {

// Drags on an X11 desktop, watched on two connections of its own and never grabbing anything. A new
// owner of the drag selection (XdndSelection, through XFixes) is a new drag; what it carries comes
// from the source's XdndTypeList, or, where the source sets none, from its TARGETS. The button comes
// from XInput 2 raw events on the root window, which arrive even while the drag source holds the
// pointer. Main thread only: the event connection's socket is read by the caller's loop.
class X11DragWatch final : public DragWatch {
 public:
  // Watches a file descriptor on the main loop until the returned handle is dropped.
  using FdWatch = std::function<std::shared_ptr<void>(int fd, std::function<void()> readable)>;

  // Null when the display cannot be opened or lacks XFixes or XInput 2. `display` null: $DISPLAY.
  static std::shared_ptr<X11DragWatch> open(const FdWatch& watch, const char* display = nullptr);
  ~X11DragWatch() override;
  X11DragWatch(const X11DragWatch&) = delete;
  X11DragWatch& operator=(const X11DragWatch&) = delete;

  // The type identifier a drag target's name stands for: the plain-text names all read as
  // `Pasteboard::plainText`, the rich-text ones as "text/rtf"; any other name is its own identifier.
  static std::string typeFor(std::string_view target);

  std::unique_ptr<Monitor> onLeftMouseDown(std::function<void()> handler) override;
  std::unique_ptr<Monitor> onLeftMouseDragged(std::function<void()> handler) override;
  int64_t dragChangeCount() const override { return changes_; }
  std::optional<std::string> dragAvailableType(const std::vector<std::string>& types) const override;
  bool leftMouseDown() const override;

 private:
  struct Handlers;
  class Installed;

  using Display = _XDisplay;
  using Xid = unsigned long;

  X11DragWatch(Display* events, Display* queries);
  void dispatch();
  void select();
  std::vector<std::string> offered() const;
  // Asks the drag source for its targets and waits a moment for the answer.
  std::vector<std::string> askTargets() const;
  // The answer to the current drag's question if it has come since, without waiting.
  std::vector<std::string> lateTargets() const;
  std::vector<std::string> readAnswer(const _XEvent& event) const;

  Display* events_;
  Display* queries_;
  Xid root_;
  int xiOpcode_ = 0;
  int fixesEvent_ = 0;
  Xid xdndSelection_, xdndTypeList_, targets_, answer_;
  mutable Xid requestor_ = 0;
  std::shared_ptr<void> watch_;
  std::shared_ptr<Handlers> handlers_;
  int64_t changes_ = 0;
  bool held_ = false;
  // The types of the current drag, read once it offers some.
  mutable int64_t typesOf_ = -1;
  mutable std::vector<std::string> types_;
  // The drag whose source was last asked for its targets, and whether it has answered.
  mutable int64_t askedOf_ = -1;
  mutable bool answered_ = false;
};

}  // namespace qv
