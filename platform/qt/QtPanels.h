#pragma once

#include <QPointer>
#include <memory>

#include "ports/Panels.h"
#include "ports/TextMeasurer.h"

class QWidget;

namespace qv {

class PanelView;

// A floating panel as a frameless, always-on-top tool window. It never takes the keyboard focus,
// except the conversation window when asked (`makeKey`): its question box takes typing. It stays out
// of the taskbar and the pager and is on every workspace. With a compositor it is see-through
// around its rounded card, and its window grows by the room the view wants for a shadow (the frame
// stays the card's; clicks on the shadow go through); without one it is cut to the card's outline.
class QtPanel final : public Panel {
 public:
  QtPanel(PanelKind kind, Size size, PanelView* view, bool composited);
  ~QtPanel() override;

  Rect frame() const override { return frame_; }
  void setOrigin(Point origin) override;
  void setSize(Size size) override;
  void setFrame(Rect frame) override;
  std::optional<Workspace::Screen> screen() const override;
  void makeKey() override;
  void orderFrontRegardless() override;
  void orderOut() override;
  bool isVisible() const override;

  PanelKind kind() const { return kind_; }
  // The top-level window and the view inside it.
  QWidget* window() const { return window_.get(); }
  PanelView* view() const { return view_; }
  bool composited() const { return composited_; }

 private:
  void apply();
  void reshape();
  // With a drawn shadow, only the card takes clicks.
  void limitInput();

  PanelKind kind_;
  Rect frame_;
  std::unique_ptr<QWidget> window_;
  PanelView* view_;
  bool composited_;
  bool hinted_ = false;
};

// Makes the panels and the views they show. Main thread only.
class QtPanels final : public Panels {
 public:
  explicit QtPanels(std::shared_ptr<TextMeasurer> measurer);

  std::shared_ptr<Panel> make(PanelKind kind, Size size, std::any model) override;

  // Whether a compositor draws the desktop now (someone owns the _NET_WM_CM selection). Without an
  // X11 display (Wayland, or offscreen) the answer is yes: there every window is composited.
  static bool compositorRunning();

 private:
  std::shared_ptr<TextMeasurer> measurer_;
};

}  // namespace qv
