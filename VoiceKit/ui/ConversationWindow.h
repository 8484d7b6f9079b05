#pragma once

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "assistant/Conversation.h"
#include "ports/Panels.h"
#include "ports/Pasteboard.h"
#include "ports/TextMeasurer.h"
#include "ports/Workspace.h"
#include "support/Observable.h"
#include "support/Uuid.h"

namespace qv {

// The floating panel in which the user talks to the assistant: a card without a title bar that starts
// at the bottom centre of the screen under the mouse, grows upwards with the conversation, can be
// dragged by its background and resized by a grip, and answers Escape by first cancelling what is in
// flight and then, on a later press, closing. Closing clears the conversation.
//
// One per dictation controller, on the main thread. Create it with std::make_shared (or `create`): the
// view's callbacks and the content subscription hold it weakly.
class ConversationWindow : public std::enable_shared_from_this<ConversationWindow> {
 public:
  // What the panel holds for its view: the conversation, the callbacks into this controller and the
  // desktop ports the view uses itself.
  struct Content {
    std::shared_ptr<Conversation> conversation;
    // Where an answer's Copy button puts the answer: the same pasteboard the menu copies to.
    std::shared_ptr<Pasteboard> pasteboard;
    // Opens the web and mail links in answers.
    std::shared_ptr<Workspace> workspace;
    std::function<void()> onClose;
    std::function<void()> onEscape;
    // Moving the panel by its background or header; `ended` is true once, when the drag is over.
    std::function<void(bool ended)> onDrag;
    // The resize grip.
    std::function<void(bool ended)> onResize;
    // Answers appear at once instead of typing themselves out.
    bool still = false;
  };

  static constexpr double defaultWidth = 520;
  static constexpr Size initialSize{520, 240};
  static constexpr double minimumBoxHeight = 44;
  // The question box's own height at rest; anything above it adds to the automatic height.
  static constexpr double restingBoxHeight = 54;
  static constexpr double baseHeight = 124;
  static constexpr double minimumAutoHeight = 180;
  static constexpr double maximumAutoHeight = 480;
  static constexpr double turnPadding = 18 + 16;
  static constexpr double droppedLine = 20;
  static constexpr double emptyAnswerHeight = 22;
  static constexpr double answerPadding = 4;
  static constexpr double measureWidth = 480;
  static constexpr double answerPointSize = 13;
  static constexpr Size minimumChosenSize{340, 180};
  static constexpr double bottomGap = 70;
  // A size change of this much or less is not applied, so bursts of unchanged sizes leave the panel be.
  static constexpr double tolerance = 1;
  static constexpr double escapeDebounce = 0.25;
  // Where the window goes when there is no screen at all.
  static constexpr Rect fallbackArea{0, 0, 1200, 800};

  ConversationWindow(std::shared_ptr<Conversation> conversation, std::shared_ptr<Panels> panels,
                     std::shared_ptr<Workspace> workspace, std::shared_ptr<TextMeasurer> measurer,
                     std::shared_ptr<Pasteboard> pasteboard);
  static std::shared_ptr<ConversationWindow> create(std::shared_ptr<Conversation> conversation,
                                                    std::shared_ptr<Panels> panels,
                                                    std::shared_ptr<Workspace> workspace,
                                                    std::shared_ptr<TextMeasurer> measurer,
                                                    std::shared_ptr<Pasteboard> pasteboard);
  ConversationWindow(const ConversationWindow&) = delete;
  ConversationWindow& operator=(const ConversationWindow&) = delete;

  // The model shown; fixed for the controller's life.
  const std::shared_ptr<Conversation> conversation;

  // Shows the panel (made on first use): placed at the bottom centre of the screen under the mouse, or
  // where the user moved it. Does not make it key.
  void show();
  // Stops a voice question first, hides the panel and clears the conversation. A chosen size and a
  // moved position stay.
  void close();
  // Cancels what is in flight, or closes when nothing is. A press within `escapeDebounce` seconds of
  // the last one acted on is ignored: one press may arrive from the panel and the global monitor both.
  void escape();
  // The views' drag on the background: moves the panel with the mouse.
  void drag(bool ended);
  // The views' resize grip: the top-left corner stays, the bottom-right follows the mouse.
  void resize(bool ended);

  // The size the panel should have now.
  Size wantedSize() const;
  // The automatic height for `turns`, with `shown` holding how many characters of each answer have been
  // revealed so far and `extra` the question box's growth.
  static double autoHeight(const std::vector<Conversation::Turn>& turns, const std::map<Uuid, int>& shown,
                           double extra, const TextMeasurer& measurer);

  // The panel, once the first show made it.
  const std::shared_ptr<Panel>& panel() const { return panel_; }
  // The size given with the grip; kept for the life of the program.
  const std::optional<Size>& chosenSize() const { return chosenSize_; }
  // The user has dragged the panel; kept for the life of the program.
  bool moved() const { return moved_; }

 private:
  struct DragStart {
    Point mouse;
    Rect frame;
  };

  void make();
  void refit();

  std::shared_ptr<Panels> panels_;
  std::shared_ptr<Workspace> workspace_;
  std::shared_ptr<TextMeasurer> measurer_;
  std::shared_ptr<Pasteboard> pasteboard_;

  std::shared_ptr<Panel> panel_;
  std::vector<Subscription> watch_;
  std::optional<Size> chosenSize_;
  bool moved_ = false;
  std::optional<DragStart> dragStart_;
  double lastEscape_ = -std::numeric_limits<double>::infinity();
};

}  // namespace qv
