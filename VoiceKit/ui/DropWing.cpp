#include "ui/DropWing.h"

#include <any>
#include <utility>

#include "support/Weak.h"

namespace qv {

// ---- DropTarget

DragOperation DropTarget::choose(DragOperations allowed) {
  if (allowed.copy) return DragOperation::copy;
  if (allowed.link) return DragOperation::link;
  if (allowed.generic) return DragOperation::generic;
  return DragOperation::none;
}

DragOperation DropTarget::entered(DragOperations allowed) {
  onOver(true);
  return choose(allowed);
}

// ---- DropWing

DropWing::DropWing(std::shared_ptr<Panels> panels, std::shared_ptr<Workspace> workspace,
                   std::shared_ptr<DragWatch> drags, std::shared_ptr<DocumentText> documents)
    : panels_(std::move(panels)),
      workspace_(std::move(workspace)),
      drags_(std::move(drags)),
      documents_(std::move(documents)) {}

std::shared_ptr<DropWing> DropWing::create(std::shared_ptr<Panels> panels,
                                           std::shared_ptr<Workspace> workspace,
                                           std::shared_ptr<DragWatch> drags,
                                           std::shared_ptr<DocumentText> documents) {
  return std::make_shared<DropWing>(std::move(panels), std::move(workspace), std::move(drags),
                                    std::move(documents));
}

void DropWing::start() {
  if (!monitors_.empty()) return;
  changeCount_ = drags_->dragChangeCount();
  // Each press starts with no drag pending, so a press that only moves a window never counts as one.
  if (auto down = drags_->onLeftMouseDown(guarded(
          weak_from_this(), [](DropWing& self) { self.changeCount_ = self.drags_->dragChangeCount(); })))
    monitors_.push_back(std::move(down));
  if (auto dragged =
          drags_->onLeftMouseDragged(guarded(weak_from_this(), [](DropWing& self) { self.dragged(); })))
    monitors_.push_back(std::move(dragged));
}

void DropWing::dragged() {
  // Shown already: later events of the same drag neither move nor re-show it.
  if (watch_) return;
  if (!enabled()) return;
  if (drags_->dragChangeCount() == changeCount_) return;
  if (!drags_->dragAvailableType(Dropped::types())) return;
  show();
}

void DropWing::show() {
  if (!panel_) make();
  // A hide still waiting from the last drag must not take this showing down.
  hideTask_.cancel();
  model->over = false;
  place();
  panel_->orderFrontRegardless();
  armWatch();
}

void DropWing::make() {
  target_ = std::make_shared<DropTarget>();
  target_->onOver = guarded(weak_from_this(), [](DropWing& self, bool over) { self.model->over = over; });
  std::weak_ptr<DropWing> weak = weak_from_this();
  target_->onTake = [weak](const Pasteboard& pasteboard) {
    auto self = weak.lock();
    return self && self->take(pasteboard);
  };
  panel_ = panels_->make(PanelKind::dropWing, size, std::any(DropWingContent{model, target_}));
}

void DropWing::place() {
  const std::optional<Workspace::Screen> screen = workspace_->screenUnderMouse();
  // Without any screen the wing stays where it was.
  if (!screen) return;
  const Rect& visible = screen->visibleFrame;
  panel_->setOrigin({visible.midX() - size.width / 2, visible.minY() + lift});
}

void DropWing::armWatch() {
  watch_ = mainLoop().after(pollInterval, guarded(weak_from_this(), [](DropWing& self) {
                              if (!self.watch_) return;
                              if (self.drags_->leftMouseDown())
                                self.armWatch();
                              else
                                self.hideSoon();
                            }));
}

void DropWing::hideSoon() {
  watch_.reset();
  // The finished drag must not bring the wing back.
  changeCount_ = drags_->dragChangeCount();
  hideTask_.cancel();
  hideTask_ = spawn(hideLater(weak_from_this()));
}

Task<> DropWing::hideLater(std::weak_ptr<DropWing> weak) {
  co_await sleep(hideDelay);
  if (cancelled()) co_return;
  auto self = weak.lock();
  // Shown again meanwhile: a new drag keeps it.
  if (!self || self->watch_ || !self->panel_) co_return;
  self->panel_->orderOut();
}

bool DropWing::take(const Pasteboard& pasteboard) {
  // Reading the pasteboard is quick; anything that needs the document reader waits for `read`.
  auto payload = Dropped::payload(pasteboard);
  if (!payload) {
    onDrop(std::make_exception_ptr(Dropped::Failure::nothing()));
    return false;
  }
  spawn(read(weak_from_this(), std::move(*payload), documents_));
  return true;
}

Task<> DropWing::read(std::weak_ptr<DropWing> weak, Dropped::Payload payload,
                      std::shared_ptr<DocumentText> documents) {
  std::optional<Result> result;
  try {
    if (payload.kind == Dropped::Payload::Kind::text) {
      result.emplace(documents ? Dropped::read(payload, *documents) : Dropped::read(payload));
    } else {
      // Documents and rich text go through the document reader, which may take seconds: off the
      // main thread, touching nothing of the wing.
      auto work = [payload, documents] {
        return documents ? Dropped::read(payload, *documents) : Dropped::read(payload);
      };
      auto wait = inBackground(std::move(work));
      Dropped dropped = co_await wait;
      result.emplace(std::move(dropped));
    }
  } catch (...) {
    result.emplace(std::current_exception());
  }
  auto self = weak.lock();
  if (!self) co_return;
  self->onDrop(std::move(*result));
}

}  // namespace qv
