#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QTextBrowser>
#include <QTextEdit>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "assistant/Conversation.h"
#include "platform/qt/PanelView.h"
#include "platform/qt/Symbols.h"
#include "ports/TextMeasurer.h"
#include "support/MainLoop.h"
#include "support/Observable.h"
#include "ui/ConversationWindow.h"

class QPropertyAnimation;
class QScrollArea;
class QTextLayout;
class QVariantAnimation;
class QVBoxLayout;

namespace qv {

// The wing drawn at a fixed set of levels, or, as the thinking wing, with a wave running across its
// feathers. The wave redraws only while the widget is on screen.
class WingWidget final : public QWidget {
  Q_OBJECT
 public:
  WingWidget(double unit, bool fitted, QWidget* parent = nullptr);

  void setBands(std::vector<float> bands);
  // Band i follows 0.3 + 0.3 × sin(5t − 0.75 i): the feathers ripple while something is thought over.
  void setWaving(bool waving);
  static std::vector<float> wave(double seconds);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double unit_;
  bool fitted_;
  std::vector<float> bands_ = std::vector<float>(7, 0.0f);
  bool waving_ = false;
  QTimer frame_;
  QElapsedTimer clock_;
};

// A thinking wing and a status line that turns into "Still working on it" after 6 seconds and into
// "Almost there" after 15, followed by zero to three dots that cycle every 0.4 seconds.
class ThinkingLabel final : public QWidget {
  Q_OBJECT
 public:
  static constexpr double dotsWidth = 14;

  ThinkingLabel(double unit, QWidget* parent = nullptr);

  // A new text restarts the clock.
  void setText(const QString& text);
  // What the label says `elapsed` seconds after its text was set, without the dots.
  static QString textAt(const QString& text, double elapsed);
  // The dots at `elapsed` seconds: 0 to 3.
  static int dotsAt(double elapsed);
  // The words as drawn now, dots included.
  QString shown() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double elapsed() const;

  WingWidget* wing_;
  QString text_;
  QElapsedTimer began_;
  QTimer tick_;
};

// An answer that types itself out: parsed as Markdown, shown up to the characters revealed so far,
// 4 more every sixtieth of a second (or a 150th of the whole for long answers, so any answer takes
// about 2.5 seconds). Streamed pieces continue from where the typing is.
class TypingText final : public QTextBrowser {
  Q_OBJECT
 public:
  static constexpr double tickSeconds = 1.0 / 60;

  explicit TypingText(QWidget* parent = nullptr);

  // Called with the number of characters revealed, after each step.
  std::function<void(int)> onShown = [](int) {};
  // Called with a clicked link that may be opened (see `openable`). The text itself never follows a
  // link.
  std::function<void(const QUrl&)> onOpenLink = [](const QUrl&) {};

  // The address a clicked link opens: web addresses and mail addresses (a mail address keeps only
  // its recipients, subject and body, never an attachment); nothing for any other link (relative
  // paths, files, scripts, inline data).
  static std::optional<QUrl> openable(const QUrl& link);

  void setContent(const std::string& text, bool failed, bool animate);
  // Characters revealed so far, and in the whole answer.
  int count() const { return count_; }
  int total() const { return total_; }
  // How many characters one tick reveals for an answer of `total` characters.
  static int step(int total);
  bool typing() const { return timer_.isActive(); }
  // One tick of the animation, as the timer runs it.
  void tick();

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void type();
  void render();
  void fitHeight();

  std::string text_;
  bool failed_ = false;
  bool animate_ = false;
  bool started_ = false;
  int count_ = 0;
  int total_ = 0;
  QTimer timer_;
};

// Plain text wrapped to the width it is given, breaking inside a word when the word is wider than a
// line (a pasted link), so it never asks for more width than it has.
class WrappedText final : public QWidget {
  Q_OBJECT
 public:
  explicit WrappedText(QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lays the text out in lines of `width`; gives the height they take.
  double lay(QTextLayout& layout, double width) const;

  QString text_;
};

// The line under a question that names the dropped content it went with: a symbol, then the
// content's title, " · " and its size. The title is cut at the end so the line never makes the row
// wider than the card.
class DroppedLine final : public QWidget {
  Q_OBJECT
 public:
  static constexpr double symbolSize = 11;
  static constexpr double spacing = 5;

  explicit DroppedLine(QWidget* parent = nullptr);

  void setDropped(const Dropped& dropped);
  // The words as drawn at the line's present width.
  QString shown() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool named_ = false;
  QString title_;
  QString size_;
};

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

// The dropped content waiting for the next question, with a remove button, and the three quick
// actions below it.
class DroppedChip final : public QWidget {
  Q_OBJECT
 public:
  static const std::vector<std::string>& actions();

  explicit DroppedChip(QWidget* parent = nullptr);

  std::function<void(const std::string&)> onAsk = [](const std::string&) {};
  std::function<void()> onRemove = [] {};

  void setDropped(const Dropped& dropped);
  QString title() const { return title_; }
  QLabel* sizeLabel() const { return size_; }
  SymbolButton* removeButton() const { return remove_; }
  const std::vector<SymbolButton*>& actionButtons() const { return actionButtons_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void elide();

  QWidget* chip_;
  QLabel* icon_;
  bool named_ = false;
  QString title_;
  QLabel* titleLabel_;
  QLabel* size_;
  SymbolButton* remove_;
  std::vector<SymbolButton*> actionButtons_;
};

// The question box's text field: one to six lines, Return sends, Escape goes to the window.
class QuestionField final : public QTextEdit {
  Q_OBJECT
 public:
  static constexpr int maxLines = 6;

  explicit QuestionField(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 Q_SIGNALS:
  void submitted();
  void escaped();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
};

// The conversation panel's content: a dark rounded card with a header and the turns once there are
// any, and the question box with its buttons at the bottom. It is dragged by its background and
// resized by its grip through the window controller.
class ConversationView final : public PanelView {
  Q_OBJECT
 public:
  static constexpr double radius = 14;
  // The question box eases into and out of listening and catching up over this many milliseconds.
  static constexpr int stateMilliseconds = 150;
  // A change of the turns scrolls the newest one into view over this many milliseconds; while an
  // answer types itself out, the view follows it at most once per `followSeconds`, without animation.
  static constexpr int scrollMilliseconds = 350;
  static constexpr double followSeconds = 0.1;
  // The card's shadow where the desktop shows through the panel: black at this opacity, blurred over
  // this many points and dropped this far.
  static constexpr double shadowOpacity = 0.4;
  static constexpr double shadowBlur = 12;
  static constexpr double shadowDrop = 4;

  ConversationView(ConversationWindow::Content content, std::shared_ptr<TextMeasurer> measurer,
                   QWidget* parent = nullptr);

  // Gives the question field the keyboard focus (the panel was made key).
  void focusQuestion();
  // The field's placeholder as it reads now.
  QString placeholder() const;
  // Takes the draft and asks it, as Return and the send button do.
  void send();

  QPainterPath outline() const override;
  QMargins shadowMargins() const override;
  // Where the card is in the view: all of it, or inside the room for its shadow.
  QRectF card() const;

  // For tests and the panel: the parts of the card.
  QWidget* header() const { return header_; }
  SymbolButton* headerClose() const { return headerClose_; }
  SymbolButton* boxClose() const { return boxClose_; }
  SymbolButton* sendButton() const { return send_; }
  SymbolButton* cancelButton() const { return cancel_; }
  QuestionField* field() const { return field_; }
  QWidget* box() const { return boxOuter_; }
  DroppedChip* chip() const { return chip_; }
  ThinkingLabel* catchingUp() const { return catchingUp_; }
  WingWidget* liveWing() const { return liveWing_; }
  QWidget* grip() const { return grip_; }
  std::vector<TurnRow*> rows() const;
  // The send button is lit: the draft has more than spaces and tabs.
  bool sendLit() const;
  // How far the box has gone over to listening, and to catching up: from 0 (not at all) to 1, eased
  // whenever the state changes.
  double listenLevel() const { return listenLevel_; }
  double catchLevel() const { return catchLevel_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;
  void shadowedChanged() override;

 private:
  void syncRows();
  void syncState();
  void syncDraft();
  void syncDropped();
  void ease(QVariantAnimation* animation, double& level, double target);
  void applyLevels();
  void scrollToNewest(bool animated);
  void placeGrip();
  void openLink(const QUrl& url);
  void paintShadow(QPainter& p, const QRectF& inside);

  ConversationWindow::Content content_;
  std::shared_ptr<Conversation> conversation_;
  std::shared_ptr<TextMeasurer> measurer_;
  std::vector<Subscription> watch_;

  QVBoxLayout* column_;
  QWidget* header_;
  SymbolButton* headerClose_;
  QScrollArea* scroll_;
  QWidget* turnsHost_;
  QVBoxLayout* turnsLayout_;
  std::map<Uuid, TurnRow*> rows_;
  QWidget* boxOuter_;
  QWidget* box_;
  DroppedChip* chip_;
  ThinkingLabel* catchingUp_;
  WingWidget* liveWing_;
  QuestionField* field_;
  SymbolButton* cancel_;
  SymbolButton* send_;
  SymbolButton* boxClose_;
  QWidget* grip_;
  QVariantAnimation* listenAnimation_;
  QVariantAnimation* catchAnimation_;
  double listenLevel_ = 0;
  double catchLevel_ = 0;
  QImage shadow_;
  QPointF shadowAt_;
  QSize shadowFor_;
  QPropertyAnimation* scrollAnimation_;
  Timer follow_;
  bool updatingField_ = false;
  std::optional<QPointF> pressAt_;
  bool dragging_ = false;
};

}  // namespace qv
