#pragma once

#include <any>
#include <memory>
#include <optional>

#include "ports/Workspace.h"

namespace qv {

// What a floating panel shows. The host draws the view that belongs to each kind.
enum class PanelKind {
  pill,                // the dictation pill near the bottom of the screen
  caretWing,           // the small wing that follows the text caret
  dropWing,            // the drop target that appears while something is dragged
  conversationWindow,  // the assistant's floating conversation window: the one kind that can be key
};

// A borderless, transparent floating panel above ordinary windows, on every workspace and beside
// full-screen windows, left out of window cycling. Showing it never activates the program; the pill
// and the caret wing let the pointer through. Panels are kept for the life of the program: ordered
// out, never closed. Main thread only.
class Panel {
 public:
  virtual ~Panel() = default;

  // Where the panel is, in screen coordinates.
  virtual Rect frame() const = 0;
  // Moves the panel's bottom-left corner to `origin` (screen coordinates).
  virtual void setOrigin(Point origin) = 0;
  // Resizes the panel, keeping its origin.
  virtual void setSize(Size size) = 0;
  // Moves and resizes the panel in one step (screen coordinates), so it never shows a mix of both.
  virtual void setFrame(Rect frame) = 0;
  // The screen that holds the largest part of the panel; none when the panel is on no screen.
  virtual std::optional<Workspace::Screen> screen() const = 0;
  // Gives the panel the keyboard focus so its text field takes typing, still without activating the
  // program's other windows. Only a conversation window can take it; other kinds ignore the call.
  virtual void makeKey() = 0;
  // Shows the panel in front of other windows without activating the program.
  virtual void orderFrontRegardless() = 0;
  // Hides the panel.
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
};

class Panels {
 public:
  virtual ~Panels() = default;

  // Makes a hidden panel of `kind` and `size` at the screen's origin. `model` is what its view draws
  // (for the pill and the caret wing, a std::shared_ptr<OverlayModel>; for the drop wing, a
  // DropWingContent; for the conversation window, a ConversationWindow::Content); the panel keeps it
  // as long as it lives.
  virtual std::shared_ptr<Panel> make(PanelKind kind, Size size, std::any model) = 0;
};

}  // namespace qv
