#pragma once

#include <QUrl>
#include <QWidget>
#include <functional>
#include <memory>

#include "assistant/Conversation.h"
#include "platform/qt/Symbols.h"
#include "ports/Pasteboard.h"

namespace qv {

class DroppedLine;
class ThinkingLabel;
class TypingText;
class WrappedText;

// One question and its answer: the question, the dropped content it carried, a result badge, the
// answer typing itself out and a Copy button, or a thinking label while the answer is awaited.
class TurnRow final : public QWidget {
  Q_OBJECT
 public:
  // Copy puts the answer on `pasteboard`; without one there is nothing to copy to.
  TurnRow(bool animate, std::shared_ptr<Pasteboard> pasteboard, QWidget* parent = nullptr);

  std::function<void(int)> onShown = [](int) {};
  // A link in the answer that may be opened was clicked.
  std::function<void(const QUrl&)> onOpenLink = [](const QUrl&) {};

  void setTurn(const Conversation::Turn& turn);
  const Conversation::Turn& turn() const { return turn_; }

  WrappedText* question() const { return question_; }
  DroppedLine* droppedLine() const { return dropped_; }
  SymbolButton* badge() const { return badge_; }
  TypingText* answer() const { return answer_; }
  SymbolButton* copyButton() const { return copy_; }
  ThinkingLabel* thinking() const { return thinking_; }
  bool copied() const { return copied_; }

 private:
  void copy();

  bool animate_;
  std::shared_ptr<Pasteboard> pasteboard_;
  Conversation::Turn turn_;
  bool first_ = true;
  bool copied_ = false;
  WrappedText* question_;
  DroppedLine* dropped_;
  SymbolButton* badge_;
  TypingText* answer_;
  SymbolButton* copy_;
  ThinkingLabel* thinking_;
};

}  // namespace qv
