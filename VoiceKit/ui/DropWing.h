#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "assistant/Dropped.h"
#include "ports/DocumentText.h"
#include "ports/DragWatch.h"
#include "ports/Panels.h"
#include "ports/Pasteboard.h"
#include "ports/Workspace.h"
#include "support/MainLoop.h"
#include "support/Observable.h"
#include "support/Task.h"

namespace qv {

// What the wing's view draws.
class DropWingModel {
 public:
  // A drag is over the wing right now; the view highlights itself.
  Observable<bool> over{false};
};

// What a drag's source lets the receiver do with it.
enum class DragOperation { none, copy, link, generic };
struct DragOperations {
  bool copy = false;
  bool link = false;
  bool generic = false;
};

// The wing's drop target, as logic: the view that hosts it forwards the desktop's drag-and-drop
// callbacks here and answers with what they give. The view inside never takes mouse events itself,
// so a drop anywhere on the wing lands here. Main thread only.
class DropTarget {
 public:
  // Told true when a drag enters, false when it leaves or ends.
  std::function<void(bool)> onOver = [](bool) {};
  // Asked to accept the dropped pasteboard.
  std::function<bool(const Pasteboard&)> onTake = [](const Pasteboard&) { return false; };

  // The types the target registers for.
  static const std::vector<std::string>& types() { return Dropped::types(); }
  // Copy when the source allows it, else link, else generic, else none.
  static DragOperation choose(DragOperations allowed);

  DragOperation entered(DragOperations allowed);
  DragOperation updated(DragOperations allowed) const { return choose(allowed); }
  void exited() { onOver(false); }
  void ended() { onOver(false); }
  bool perform(const Pasteboard& pasteboard) { return onTake(pasteboard); }
};

// What the drop wing's panel holds for its view: the model to draw and the target to hand drags to.
struct DropWingContent {
  std::shared_ptr<DropWingModel> model;
  std::shared_ptr<DropTarget> target;
};

// The small target that comes up at the bottom of the screen while something is dragged anywhere on
// the desktop. It notices a drag from the global mouse monitors and the drag pasteboard: a press
// remembers the pasteboard's change count, and a later drag with a new count and content of an
// accepted type shows the wing. It goes away a quarter of a second after the button is let go; what
// is dropped on it is read into a `Dropped` and handed to `onDrop`.
//
// One per dictation controller, on the main thread. Create it with std::make_shared (or `create`): its
// monitors, timer, target and tasks hold it weakly.
class DropWing : public std::enable_shared_from_this<DropWing> {
 public:
  // What became of one drop: the content read, or the exception that reading threw (a
  // `Dropped::Failure` whose `description()` is shown as it is).
  using Result = std::variant<Dropped, std::exception_ptr>;

  static constexpr Size size{250, 84};
  // Above the dock, at the bottom of the visible area.
  static constexpr double lift = 14;
  // How often the shown wing looks whether the button is still held.
  static constexpr double pollInterval = 0.1;
  static constexpr double hideDelay = 0.25;

  // `documents` reads dropped files and RTF; without it, the installed platform's reader is used.
  DropWing(std::shared_ptr<Panels> panels, std::shared_ptr<Workspace> workspace,
           std::shared_ptr<DragWatch> drags, std::shared_ptr<DocumentText> documents = nullptr);
  static std::shared_ptr<DropWing> create(std::shared_ptr<Panels> panels,
                                          std::shared_ptr<Workspace> workspace,
                                          std::shared_ptr<DragWatch> drags,
                                          std::shared_ptr<DocumentText> documents = nullptr);
  DropWing(const DropWing&) = delete;
  DropWing& operator=(const DropWing&) = delete;

  // Receives the outcome of every drop.
  std::function<void(Result)> onDrop = [](Result) {};
  // Asked before the wing shows itself.
  std::function<bool()> enabled = [] { return true; };

  const std::shared_ptr<DropWingModel> model = std::make_shared<DropWingModel>();

  // Installs the two mouse monitors. Once one is installed, later calls do nothing. A monitor the
  // desktop refuses is left out silently; without the drag monitor the wing never shows.
  void start();
  // The drop: false (and `onDrop` told `nothing`) when the pasteboard offers nothing usable; otherwise
  // true at once, and `onDrop` gets the content once it is read (files and rich text off the main
  // thread), if the wing still exists then.
  bool take(const Pasteboard& pasteboard);

  // The panel, once the first show made it.
  const std::shared_ptr<Panel>& panel() const { return panel_; }
  // The target inside the panel, once the first show made it.
  const std::shared_ptr<DropTarget>& target() const { return target_; }
  size_t monitorCount() const { return monitors_.size(); }
  // The drag pasteboard's change count at the last reset: another count means a new drag.
  int64_t changeCount() const { return changeCount_; }
  // The wing is shown and waits for the button to go up.
  bool watching() const { return watch_.has_value(); }

 private:
  void dragged();
  void show();
  void make();
  void place();
  void armWatch();
  void hideSoon();
  static Task<> hideLater(std::weak_ptr<DropWing> weak);
  static Task<> read(std::weak_ptr<DropWing> weak, Dropped::Payload payload,
                     std::shared_ptr<DocumentText> documents);

  std::shared_ptr<Panels> panels_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<DragWatch> drags_;
  std::shared_ptr<DocumentText> documents_;

  std::shared_ptr<Panel> panel_;
  std::shared_ptr<DropTarget> target_;
  std::vector<std::unique_ptr<DragWatch::Monitor>> monitors_;
  int64_t changeCount_ = 0;
  std::optional<Timer> watch_;
  TaskHandle hideTask_;
};

}  // namespace qv
