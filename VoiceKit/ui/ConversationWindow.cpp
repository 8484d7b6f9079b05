/*
 * Runs the floating conversation panel: builds it on first show, sizes it to its content, and
 * handles dragging, resizing, Escape and closing. Changes in the conversation post a refit to the
 * main loop, which compares wantedSize() with the current frame and moves the top edge. A size
 * chosen by the user replaces the automatic one, and a panel the user has dragged is no longer
 * placed automatically when shown. Closing hides the panel but keeps it, so the next show reuses
 * it along with its subscriptions.
 */
#include "ui/ConversationWindow.h"

#include <algorithm>
#include <any>
#include <cmath>
#include <string>
#include <utility>

#include "support/MainLoop.h"
#include "support/Text.h"
#include "support/Weak.h"

namespace qv {

namespace {

// The answer as drawn: its bold markers are styling, not text.
std::string withoutBoldMarkers(std::string_view answer) {
  std::string out;
  out.reserve(answer.size());
  for (size_t i = 0; i < answer.size(); ++i) {
    // Pairs are dropped from left to right whether or not they are closed, and a single star
    // stays: "***" leaves "*".
    if (answer[i] == '*' && i + 1 < answer.size() && answer[i + 1] == '*') {
      ++i;
      continue;
    }
    out.push_back(answer[i]);
  }
  return out;
}

}  // namespace

ConversationWindow::ConversationWindow(std::shared_ptr<Conversation> conversation,
                                       std::shared_ptr<Panels> panels, std::shared_ptr<Workspace> workspace,
                                       std::shared_ptr<TextMeasurer> measurer,
                                       std::shared_ptr<Pasteboard> pasteboard)
    : conversation(std::move(conversation)),
      panels_(std::move(panels)),
      workspace_(std::move(workspace)),
      measurer_(std::move(measurer)),
      pasteboard_(std::move(pasteboard)) {}

std::shared_ptr<ConversationWindow> ConversationWindow::create(std::shared_ptr<Conversation> conversation,
                                                               std::shared_ptr<Panels> panels,
                                                               std::shared_ptr<Workspace> workspace,
                                                               std::shared_ptr<TextMeasurer> measurer,
                                                               std::shared_ptr<Pasteboard> pasteboard) {
  return std::make_shared<ConversationWindow>(std::move(conversation), std::move(panels),
                                              std::move(workspace), std::move(measurer),
                                              std::move(pasteboard));
}

void ConversationWindow::make() {
  // The callbacks hold the window weakly because the window holds the panel they are handed to;
  // strong pointers could keep the two alive in a circle. This needs a window already owned by a
  // shared_ptr, so it cannot move into the constructor.
  std::weak_ptr<ConversationWindow> weak = weak_from_this();
  Content content;
  content.conversation = conversation;
  content.pasteboard = pasteboard_;
  content.workspace = workspace_;
  content.onClose = guarded(weak, [](ConversationWindow& self) { self.close(); });
  content.onEscape = guarded(weak, [](ConversationWindow& self) { self.escape(); });
  content.onDrag = guarded(weak, [](ConversationWindow& self, bool ended) { self.drag(ended); });
  content.onResize = guarded(weak, [](ConversationWindow& self, bool ended) { self.resize(ended); });
  content.still = false;
  panel_ = panels_->make(PanelKind::conversationWindow, initialSize, std::any(std::move(content)));

  // Handled on a later turn of the loop, one after another: a burst of typed answer characters then
  // refits in order, and a change made while the views are still updating is measured afterwards.
  auto refitLater = [weak] {
    // The window may be gone by the time the task runs, so the pointer is locked again there.
    mainLoop().post([weak] {
      if (auto self = weak.lock()) self->refit();
    });
  };
  watch_.push_back(conversation->turns.subscribe([refitLater](const auto&) { refitLater(); }));
  watch_.push_back(conversation->shownChanged.subscribe(refitLater));
  watch_.push_back(conversation->boxChanged.subscribe(refitLater));
}

Size ConversationWindow::wantedSize() const {
  // The chosen width applies even without turns, while the chosen height waits until there is a
  // turn to show.
  const double width = chosenSize_ ? chosenSize_->width : defaultWidth;
  const auto& turns = conversation->turns.get();
  const double box = conversation->boxHeight();
  // Without turns the panel is just the question box.
  if (turns.empty()) return {width, std::max(box, minimumBoxHeight)};
  if (chosenSize_) return {width, chosenSize_->height};
  // Only the part of the question box above its resting height is passed on as extra.
  return {width, autoHeight(turns, conversation->shown(), std::max(box - restingBoxHeight, 0.0), *measurer_)};
}

double ConversationWindow::autoHeight(const std::vector<Conversation::Turn>& turns,
                                      const std::map<Uuid, int>& shown, double extra,
                                      const TextMeasurer& measurer) {
  double sum = 0;
  for (const auto& turn : turns) {
    std::string answer;
    if (turn.answer) {
      // Markers go before the prefix is cut, so the revealed count is applied to visible
      // characters and not to stars.
      answer = withoutBoldMarkers(*turn.answer);
      // While the answer types itself out, only what is revealed takes room.
      if (auto it = shown.find(turn.id); it != shown.end())
        answer = text::graphemePrefix(answer, static_cast<size_t>(std::max(it->second, 0)));
    }
    const double answerHeight = answer.empty()
                                    ? emptyAnswerHeight
                                    : std::ceil(measurer.height(answer, measureWidth, answerPointSize,
                                                                TextMeasurer::Weight::regular)) +
                                          answerPadding;
    sum += turnPadding + (turn.dropped ? droppedLine : 0) + answerHeight;
  }
  // The limits apply to the whole sum, so a long conversation stops growing the panel at
  // maximumAutoHeight.
  return std::max(minimumAutoHeight, std::min(maximumAutoHeight, extra + sum + baseHeight));
}

void ConversationWindow::refit() {
  // Changes made while the panel is hidden are ignored here; show() works out the size afresh.
  if (!panel_ || !panel_->isVisible()) return;
  const Size size = wantedSize();
  const Rect frame = panel_->frame();
  // Differences within tolerance are left alone, which avoids setting the frame again for changes
  // too small to matter.
  if (std::abs(size.height - frame.height) <= tolerance && std::abs(size.width - frame.width) <= tolerance)
    return;
  // The bottom-left corner stays: the panel grows and shrinks at its top edge, but never past the top
  // of its screen's visible area.
  double y = frame.y;
  if (auto screen = panel_->screen()) {
    const Rect& visible = screen->visibleFrame;
    // With a visible area from 0 to 1000, a panel at y 700 growing to height 400 would reach 1100,
    // so y drops to 600. A panel taller than the area is placed at minY.
    if (y + size.height > visible.maxY()) y = std::max(visible.maxY() - size.height, visible.minY());
  }
  panel_->setFrame({frame.x, y, size.width, size.height});
}

void ConversationWindow::show() {
  if (!panel_) make();
  // A panel already on screen keeps its frame and is only brought to the front.
  if (!panel_->isVisible()) {
    const Size size = wantedSize();
    if (moved_) {
      // It stays where the user put it.
      panel_->setSize(size);
    } else {
      const std::optional<Workspace::Screen> screen = workspace_->screenUnderMouse();
      const Rect area = screen ? screen->visibleFrame : fallbackArea;
      // Centred across the area and bottomGap above its lower edge.
      panel_->setFrame({area.midX() - size.width * 0.5, area.minY() + bottomGap, size.width, size.height});
    }
  }
  panel_->orderFrontRegardless();
}

void ConversationWindow::escape() {
  const double now = mainLoop().now();
  // lastEscape_ moves only on an accepted press, so repeats inside the interval do not prolong it.
  // One press can cancel running work, and a later one then closes the window.
  if (now - lastEscape_ <= escapeDebounce) return;
  lastEscape_ = now;
  if (conversation->cancellable())
    conversation->cancel();
  else
    close();
}

void ConversationWindow::close() {
  if (conversation->listening.get() || conversation->catchingUp.get()) conversation->cancelTalking();
  // Hidden before the conversation is cleared, so a refit posted by that change meets a hidden
  // panel and does not resize it in view.
  if (panel_) panel_->orderOut();
  conversation->clear();
}

void ConversationWindow::drag(bool ended) {
  if (!panel_) return;
  if (ended) {
    dragStart_.reset();
    return;
  }
  const Point mouse = workspace_->mouseLocation();
  // The start is taken on the first event of a gesture, and later positions are computed from it,
  // not from the last step, so errors do not add up. resize() shares dragStart_, so a gesture must
  // report its end before another begins.
  if (!dragStart_) dragStart_ = DragStart{mouse, panel_->frame()};
  moved_ = true;
  const DragStart& start = *dragStart_;
  panel_->setOrigin(
      {mouse.x + start.frame.minX() - start.mouse.x, mouse.y + start.frame.minY() - start.mouse.y});
}

void ConversationWindow::resize(bool ended) {
  if (!panel_) return;
  if (ended) {
    dragStart_.reset();
    return;
  }
  const Point mouse = workspace_->mouseLocation();
  if (!dragStart_) dragStart_ = DragStart{mouse, panel_->frame()};
  const DragStart& start = *dragStart_;
  const double width = std::max(mouse.x + start.frame.width - start.mouse.x, minimumChosenSize.width);
  // y grows upwards, so moving the mouse down makes the panel taller: from height 300, a move of
  // -50 asks for 350.
  const double height = std::max(start.frame.height - (mouse.y - start.mouse.y), minimumChosenSize.height);
  chosenSize_ = Size{width, height};
  // Here the top-left corner stays fixed, unlike in refit(). A frame with its top at 500 and a new
  // height of 350 gets y = 150.
  panel_->setFrame({start.frame.minX(), start.frame.maxY() - height, width, height});
}

}  // namespace qv
