#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/Panels.h"

namespace qv {

// A panel that only remembers where it is, whether it is shown, and every call made on it.
class FakePanel final : public Panel {
 public:
  FakePanel(PanelKind kind, Size size) : kind(kind), rect{0, 0, size.width, size.height} {}

  const PanelKind kind;
  Rect rect;
  bool visible = false;
  // Has the keyboard focus (only a conversation window can).
  bool key = false;
  // Where `screen()` looks for the screens; none puts the panel on no screen.
  std::shared_ptr<const Workspace> workspace;
  // "setOrigin", "setSize", "setFrame", "orderFrontRegardless", "orderOut", "makeKey", in order.
  std::vector<std::string> calls;

  Rect frame() const override { return rect; }
  void setOrigin(Point origin) override;
  void setSize(Size size) override;
  void setFrame(Rect frame) override;
  std::optional<Workspace::Screen> screen() const override;
  void makeKey() override;
  void orderFrontRegardless() override;
  void orderOut() override;
  bool isVisible() const override { return visible; }

  size_t count(const std::string& call) const;
};

// Makes fake panels and keeps every one it made, in order, with the model it was given.
class FakePanels final : public Panels {
 public:
  struct Made {
    PanelKind kind;
    Size size;
    std::any model;
    std::shared_ptr<FakePanel> panel;
  };
  std::vector<Made> made;
  // Given to every panel made, for `screen()`.
  std::shared_ptr<const Workspace> workspace;

  std::shared_ptr<Panel> make(PanelKind kind, Size size, std::any model) override;

  // The panels of one kind, oldest first.
  std::vector<std::shared_ptr<FakePanel>> ofKind(PanelKind kind) const;
};

}  // namespace qv
