#pragma once

#include <QImage>
#include <QUrl>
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
class QVariantAnimation;
class QVBoxLayout;

namespace qv {

class DroppedChip;
class QuestionField;
class ThinkingLabel;
class TurnRow;
class WingWidget;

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
