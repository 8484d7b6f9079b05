/*
 * Shows one conversation turn as a column of question, dropped item, badge, answer, copy button
 * and thinking label. The widgets are made once, and setTurn then fills and shows or hides them
 * for each new state of the turn. It also keeps the turn in turn_, from which copy later takes the
 * answer.
 */
#include "platform/qt/TurnRow.h"

#include <QVBoxLayout>
#include <optional>
#include <string>
#include <utility>

#include "insertion/Inserter.h"
#include "platform/qt/ConversationDrawing.h"
#include "platform/qt/DroppedLine.h"
#include "platform/qt/QtStyle.h"
#include "platform/qt/ThinkingLabel.h"
#include "platform/qt/TypingText.h"
#include "platform/qt/WrappedText.h"

namespace qv {

namespace {

using Weight = TextMeasurer::Weight;

std::string withoutBold(std::string text) {
  // Searches again from the place of the removal, where the next characters have moved up:
  // "a****b" becomes "a**b" and then "ab". A single "*" stays.
  for (size_t at = text.find("**"); at != std::string::npos; at = text.find("**", at)) text.erase(at, 2);
  return text;
}

}  // namespace

TurnRow::TurnRow(bool animate, std::shared_ptr<Pasteboard> pasteboard, QWidget* parent)
    : QWidget(parent), animate_(animate), pasteboard_(std::move(pasteboard)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  question_ = new WrappedText(this);
  question_->setFont(QtStyle::font(12));
  setTextColor(question_, QtStyle::white(0.5));
  column->addWidget(question_);

  dropped_ = new DroppedLine(this);
  column->addWidget(dropped_, 0, Qt::AlignLeft);

  SymbolButton::Look badge;
  badge.symbolSize = 11;
  badge.font = QtStyle::font(11, Weight::semibold);
  badge.color = QtStyle::resultGreen();
  badge_ = new SymbolButton(badge, {}, this);
  // The badge uses SymbolButton only for its drawing; letting the mouse through keeps it from
  // acting as a button.
  badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(badge_, 0, Qt::AlignLeft);

  answer_ = new TypingText(this);
  answer_->onShown = [this](int count) { onShown(count); };
  answer_->onOpenLink = [this](const QUrl& url) { onOpenLink(url); };
  column->addWidget(answer_);

  SymbolButton::Look copy;
  copy.font = QtStyle::font(11, Weight::medium);
  copy.color = QtStyle::accent(0.9);
  copy_ = new SymbolButton(copy, QStringLiteral("Copy"), this);
  copy_->setCursor(Qt::PointingHandCursor);
  connect(copy_, &QAbstractButton::clicked, this, &TurnRow::copy);
  column->addWidget(copy_, 0, Qt::AlignLeft);

  thinking_ = new ThinkingLabel(2.4, this);
  column->addWidget(thinking_, 0, Qt::AlignLeft);
}

void TurnRow::setTurn(const Conversation::Turn& turn) {
  using Kind = Conversation::Done::Kind;
  // On the first call turn_ holds no earlier turn to compare with, so the question is set
  // regardless.
  const bool first = first_;
  first_ = false;
  const Conversation::Turn before = turn_;
  turn_ = turn;
  if (first || before.question != turn.question) question_->setText(qstring(turn.question));

  dropped_->setVisible(turn.dropped.has_value());
  if (turn.dropped) dropped_->setDropped(*turn.dropped);

  // The badge and the copy button wait for a finished, successful answer, so "Saved to your notes"
  // cannot appear while text is still streaming or after a failure.
  const bool settled = turn.answer && !turn.failed && !turn.streaming;
  std::optional<std::pair<Symbol, QString>> badge;
  if (settled && turn.kind == Kind::note)
    badge = std::make_pair(Symbol::checkmarkCircleFill, QStringLiteral("Saved to your notes"));
  if (settled && turn.kind == Kind::calendar)
    badge = std::make_pair(Symbol::calendarBadgeCheckmark, QStringLiteral("Calendar updated"));
  if (settled && turn.kind == Kind::reminder)
    badge = std::make_pair(Symbol::bellBadgeFill, QStringLiteral("Reminder set"));
  badge_->setVisible(badge.has_value());
  if (badge) {
    // Starts from the current look, so size, font and colour from the constructor stay and only
    // the symbol changes.
    SymbolButton::Look look = badge_->look();
    look.symbol = badge->first;
    badge_->setLook(look);
    badge_->setText(badge->second);
  }

  answer_->setVisible(turn.answer.has_value());
  if (turn.answer) answer_->setContent(*turn.answer, turn.failed, animate_);

  copy_->setVisible(settled && turn.kind == Kind::answer && !turn.stopped);
  // copied_ outlasts this call, so a later update of the turn does not turn "Copied" back into
  // "Copy".
  copy_->setText(copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy"));

  // Goes by whether an answer exists, not by its length: an empty answer already hides the label,
  // which also stops its timer.
  thinking_->setVisible(!turn.answer.has_value());
  thinking_->setText(qstring(turn.status));
}

void TurnRow::copy() {
  // Without an answer or a pasteboard nothing is copied, and the title stays "Copy".
  if (!turn_.answer || !pasteboard_) return;
  // The menu's copy does the same: one way onto the clipboard (and, on X11, the selection).
  Inserter::copy(withoutBold(*turn_.answer), *pasteboard_);
  copied_ = true;
  copy_->setText(QStringLiteral("Copied"));
  // "Copied" is wider than "Copy", so the layout must fetch the size hint again or the title could
  // be cut off.
  copy_->updateGeometry();
}

}  // namespace qv
