/*
 * Puts the pill up for each phase shown, takes it down again, and sets a second panel beside the
 * text caret. Both panels are handed the same model, so one phase change serves both. show()
 * writes the model before it makes or orders the panel, and only a message also starts a timed
 * hide, which the next show() or hide() cancels.
 */
#include "ui/Overlay.h"

#include <any>
#include <optional>
#include <utility>

namespace qv {

Overlay::Overlay(std::shared_ptr<Panels> panels, std::shared_ptr<Workspace> workspace)
    : panels_(std::move(panels)), workspace_(std::move(workspace)) {}

void Overlay::show(OverlayModel::Phase phase) {
  hideTask_.cancel();
  if (phase.kind() == OverlayModel::Phase::Kind::listening) {
    model->bands = std::vector<float>(OverlayModel::bandCount, 0.0f);
    model->liveText = std::string();
  }
  // Read before the move below takes the text out of `phase`.
  const bool isMessage = phase.isMessage();
  model->phase = std::move(phase);

  if (!panel_) panel_ = panels_->make(PanelKind::pill, pillSize, std::any(model));
  placePill();
  panel_->orderFrontRegardless();

  if (isMessage) hideTask_ = spawn(hideLater(weak_from_this()));
}

Task<> Overlay::hideLater(std::weak_ptr<Overlay> weak) {
  co_await sleep(messageSeconds);
  if (cancelled()) co_return;
  auto self = weak.lock();
  if (!self) co_return;
  self->hide();
}

void Overlay::hide() {
  hideTask_.cancel();
  model->phase = OverlayModel::Phase::hidden();
  if (panel_) panel_->orderOut();
}

void Overlay::placePill() {
  // The screen the user is working on is the one under the pointer; without any screen the pill stays
  // where it was.
  const std::optional<Workspace::Screen> target = workspace_->screenUnderMouse();
  if (!target) return;
  const Rect visible = target->visibleFrame;
  panel_->setOrigin({visible.midX() - panel_->frame().width / 2, visible.minY() + pillLift});
}

void Overlay::showWing(const Rect& caret) {
  if (!wingPanel_) wingPanel_ = panels_->make(PanelKind::caretWing, wingSize, std::any(model));
  // With a caret at maxX 100 and midY 200, a frame 28.8 high goes to (103, 185.6).
  wingPanel_->setOrigin({caret.maxX() + wingGap, caret.midY() - wingPanel_->frame().height / 2});
  if (!wingPanel_->isVisible()) wingPanel_->orderFrontRegardless();
}

}  // namespace qv
