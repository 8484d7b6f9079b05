/*
 * Builds the conversation card, with a header and scrolled turns above a question box, and keeps
 * it in step with a Conversation. Changes of the conversation's observables call the sync methods,
 * which push the state into the widgets; typing, clicks and keys go the other way, to the
 * conversation or to the callbacks in content_. Two levels from 0 to 1 carry the fades for
 * listening and catching up, and applyLevels turns them into opacity. Without turns only the box
 * shows, and the card shrinks to it.
 */
#include "platform/qt/ConversationView.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <array>
#include <cmath>

#include "platform/qt/ConversationDrawing.h"
#include "platform/qt/DroppedChip.h"
#include "platform/qt/QtStyle.h"
#include "platform/qt/QuestionField.h"
#include "platform/qt/ThinkingLabel.h"
#include "platform/qt/TurnRow.h"
#include "platform/qt/WingPainter.h"
#include "platform/qt/WingWidget.h"
#include "support/Text.h"

namespace qv {

namespace {

using Weight = TextMeasurer::Weight;

// Draws `w` and what is in it at `opacity`; fully opaque widgets paint directly, without an effect.
void setOpacity(QWidget* w, double opacity) {
  if (opacity >= 1) {
    if (w->graphicsEffect()) w->setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(w);
    // The widget owns the effect from here on and deletes it when null is set above, so no pointer
    // to it may be kept.
    w->setGraphicsEffect(effect);
  }
  effect->setOpacity(std::max(0.0, opacity));
}

// Only prepares the animation, which `parent` owns; ease() gives it its values and starts it.
QVariantAnimation* easeOut(const QString& name, int milliseconds, QObject* parent) {
  auto* animation = new QVariantAnimation(parent);
  animation->setObjectName(name);
  animation->setDuration(milliseconds);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  return animation;
}

}  // namespace

ConversationView::ConversationView(ConversationWindow::Content content,
                                   std::shared_ptr<TextMeasurer> measurer, QWidget* parent)
    : PanelView(parent),
      content_(std::move(content)),
      conversation_(content_.conversation),
      measurer_(std::move(measurer)) {
  setAttribute(Qt::WA_TranslucentBackground);
  // The view itself takes no keyboard focus, so a click on the card does not pull it out of the
  // question field.
  setFocusPolicy(Qt::NoFocus);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  header_ = new QWidget(this);
  header_->setFixedHeight(32);
  header_->setCursor(Qt::OpenHandCursor);
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->setContentsMargins(14, 0, 14, 0);
  headerRow->setSpacing(8);
  headerRow->addStretch(1);
  headerClose_ = new SymbolButton(iconOnly(Symbol::xmark, 10, QtStyle::white(0.3)), {}, header_);
  headerClose_->setToolTip(QStringLiteral("Close (Esc)"));
  headerClose_->setCursor(Qt::ArrowCursor);
  headerRow->addWidget(headerClose_);
  column_->addWidget(header_);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  // Makes turnsHost_ follow the width of the viewport, so rows wrap to the card instead of needing
  // a horizontal bar.
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(content_.still ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  clearBackground(scroll_);
  clearBackground(scroll_->viewport());
  scroll_->setFocusPolicy(Qt::NoFocus);
  // Created without a parent because setWidget below hands it to the scroll area, which then owns
  // it.
  turnsHost_ = new QWidget;
  clearBackground(turnsHost_);
  turnsLayout_ = new QVBoxLayout(turnsHost_);
  turnsLayout_->setContentsMargins(20, 12, 20, 12);
  turnsLayout_->setSpacing(16);
  // Takes the spare height below the rows, so a short conversation sits at the top. syncRows
  // inserts rows before it, so it stays last.
  turnsLayout_->addStretch(1);
  scroll_->setWidget(turnsHost_);
  column_->addWidget(scroll_, 1);

  boxOuter_ = new QWidget(this);
  // The box is as high as its content, never stretched by the card: its height decides the window's.
  boxOuter_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  // The filter sees the box's resizes and passes each new height to the conversation.
  boxOuter_->installEventFilter(this);
  auto* outer = new QVBoxLayout(boxOuter_);
  outer->setSpacing(0);
  box_ = new QWidget(boxOuter_);
  // box_ is a plain widget without a paint method of its own; eventFilter draws its background.
  box_->installEventFilter(this);
  outer->addWidget(box_);
  auto* boxColumn = new QVBoxLayout(box_);
  boxColumn->setSpacing(10);
  chip_ = new DroppedChip(box_);
  // Only the conversation is changed here; its subscription then calls syncDropped, which hides
  // the chip.
  chip_->onRemove = [this] { conversation_->dropped = std::nullopt; };
  chip_->onAsk = [this](const std::string& text) { conversation_->ask(text); };
  boxColumn->addWidget(chip_);
  auto* mainRow = new QHBoxLayout;
  mainRow->setSpacing(8);
  catchingUp_ = new ThinkingLabel(2, box_);
  catchingUp_->setText(QStringLiteral("Thinking"));
  // The label stands in for the text field: it takes the room the field leaves, drawing its words at
  // the start, so the buttons after it keep their size.
  catchingUp_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  mainRow->addWidget(catchingUp_);
  liveWing_ = new WingWidget(2, true, box_);
  mainRow->addWidget(liveWing_, 0, Qt::AlignVCenter);
  field_ = new QuestionField(box_);
  mainRow->addWidget(field_, 1, Qt::AlignVCenter);

  SymbolButton::Look cancel;
  cancel.symbol = Symbol::stopFill;
  cancel.symbolSize = 8;
  cancel.font = QtStyle::font(11, Weight::medium);
  cancel.color = QtStyle::white(0.9);
  cancel.fill = QtStyle::white(0.14);
  cancel.radius = 7;
  cancel.padX = 9;
  cancel.padY = 4;
  cancel_ = new SymbolButton(cancel, QStringLiteral("Cancel"), box_);
  cancel_->setToolTip(QStringLiteral("Cancel (Esc)"));
  mainRow->addWidget(cancel_, 0, Qt::AlignVCenter);
  send_ = new SymbolButton(iconOnly(Symbol::arrowUpCircleFill, 18, QtStyle::white(0.25)), {}, box_);
  send_->setToolTip(QStringLiteral("Send (Return)"));
  mainRow->addWidget(send_, 0, Qt::AlignVCenter);
  boxClose_ = new SymbolButton(iconOnly(Symbol::xmark, 10, QtStyle::white(0.5)), {}, box_);
  boxClose_->setToolTip(QStringLiteral("Close (Esc)"));
  mainRow->addWidget(boxClose_, 0, Qt::AlignVCenter);
  boxColumn->addLayout(mainRow);
  column_->addWidget(boxOuter_);

  grip_ = new QWidget(this);
  grip_->setFixedSize(16, 16);
  grip_->setToolTip(QStringLiteral("Drag to resize"));
  grip_->setCursor(Qt::SizeFDiagCursor);
  grip_->installEventFilter(this);

  connect(headerClose_, &QAbstractButton::clicked, this, [this] { content_.onClose(); });
  connect(boxClose_, &QAbstractButton::clicked, this, [this] { content_.onClose(); });
  connect(cancel_, &QAbstractButton::clicked, this, [this] { conversation_->cancel(); });
  connect(send_, &QAbstractButton::clicked, this, [this] { send(); });
  connect(field_, &QuestionField::submitted, this, [this] {
    send();
    field_->setFocus();
  });
  connect(field_, &QuestionField::escaped, this, [this] { content_.onEscape(); });
  connect(field_, &QTextEdit::textChanged, this, [this] {
    // syncDraft is putting the draft into the field: that text came from the conversation and must
    // not be sent back to it.
    if (updatingField_) return;
    const std::string text = field_->toPlainText().toStdString();
    // Setting the draft leads to syncDraft, which finds the field already equal and leaves the
    // text and the cursor alone, so the round trip ends there.
    if (text != conversation_->draft.get()) conversation_->draft = text;
  });

  // The box starts in the conversation's present state; later changes ease in.
  listenLevel_ = conversation_->listening.get() ? 1 : 0;
  // With the levels set to their targets beforehand, the syncState call that ends the constructor
  // finds nothing to ease.
  catchLevel_ = conversation_->catchingUp.get() ? 1 : 0;
  listenAnimation_ = easeOut(QStringLiteral("listening"), stateMilliseconds, this);
  catchAnimation_ = easeOut(QStringLiteral("catchingUp"), stateMilliseconds, this);
  connect(listenAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    listenLevel_ = value.toDouble();
    applyLevels();
  });
  connect(catchAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    catchLevel_ = value.toDouble();
    applyLevels();
  });

  // Animates the scroll bar's own "value" property, so each step scrolls the area without further
  // code.
  scrollAnimation_ = new QPropertyAnimation(scroll_->verticalScrollBar(), "value", this);
  scrollAnimation_->setObjectName(QStringLiteral("scroll"));
  scrollAnimation_->setDuration(scrollMilliseconds);
  scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);

  watch_.push_back(conversation_->turns.subscribe([this](const auto&) {
    syncRows();
    syncState();
    // Once the new rows are laid out.
    QTimer::singleShot(0, this, [this] { scrollToNewest(true); });
  }));
  watch_.push_back(conversation_->draft.subscribe([this](const auto&) { syncDraft(); }));
  watch_.push_back(conversation_->dropped.subscribe([this](const auto&) { syncDropped(); }));
  watch_.push_back(conversation_->listening.subscribe([this](const auto&) { syncState(); }));
  watch_.push_back(conversation_->catchingUp.subscribe([this](const auto&) { syncState(); }));
  watch_.push_back(conversation_->bands.subscribe(
      [this](const std::vector<float>& bands) { liveWing_->setBands(bands); }));
  watch_.push_back(conversation_->shownChanged.subscribe([this] {
    // At most one scroll per interval, to wherever the newest turn has grown by then.
    if (content_.still || follow_.pending()) return;
    follow_ = mainLoop().after(followSeconds, [this] { scrollToNewest(false); });
  }));

  syncRows();
  syncDraft();
  syncDropped();
  syncState();
}

// The order comes from the turns, not from rows_, which is why scrollToNewest can take the last
// entry as the newest. A turn without a row is left out.
std::vector<TurnRow*> ConversationView::rows() const {
  std::vector<TurnRow*> out;
  for (const auto& turn : conversation_->turns.get()) {
    auto it = rows_.find(turn.id);
    if (it != rows_.end()) out.push_back(it->second);
  }
  return out;
}

void ConversationView::syncRows() {
  const auto& turns = conversation_->turns.get();
  // Rows of turns that are gone leave; the others keep their typing state.
  for (auto it = rows_.begin(); it != rows_.end();) {
    const bool kept =
        std::any_of(turns.begin(), turns.end(), [&](const auto& t) { return t.id == it->first; });
    if (kept) {
      ++it;
    } else {
      // deleteLater waits for the event loop, so the row may still be inside one of its own event
      // handlers; hiding it takes it off the screen at once.
      it->second->deleteLater();
      it->second->hide();
      it = rows_.erase(it);
    }
  }
  int index = 0;
  for (const auto& turn : turns) {
    // A new turn gets a null entry here, and the reference lets the code below fill it in place.
    TurnRow*& row = rows_[turn.id];
    if (!row) {
      row = new TurnRow(!content_.still, content_.pasteboard, turnsHost_);
      const Uuid id = turn.id;
      // The row's callback holds the conversation weakly, so a row never keeps it alive. The id is
      // copied because `turn` refers to an element of a list that can change.
      std::weak_ptr<Conversation> weak = conversation_;
      row->onShown = [weak, id](int count) {
        if (auto c = weak.lock()) c->showing(id, count);
      };
      row->onOpenLink = [this](const QUrl& url) { openLink(url); };
      turnsLayout_->insertWidget(index, row);
    }
    // Runs for old rows too, since a turn that is already shown can have changed its content.
    row->setTurn(turn);
    ++index;
  }
}

// Derives every visibility, margin and fade target from the conversation's present state and not
// from what changed, so it can be called at any time and repeated without harm.
void ConversationView::syncState() {
  const bool boxed = !conversation_->turns->empty();
  const bool listening = conversation_->listening.get();
  const bool catching = conversation_->catchingUp.get();
  header_->setVisible(boxed);
  scroll_->setVisible(boxed);
  grip_->setVisible(boxed);
  boxClose_->setVisible(!boxed);
  catchingUp_->setVisible(catching);
  // Catching up wins over listening: the thinking label then stands alone in the row, with neither
  // wing nor field beside it.
  liveWing_->setVisible(!catching && listening);
  field_->setVisible(!catching);
  cancel_->setVisible(conversation_->cancellable());
  // The casts hold because the constructor gives both widgets a QVBoxLayout; changing either
  // layout's type means changing them here.
  auto* outer = static_cast<QVBoxLayout*>(boxOuter_->layout());
  auto* inner = static_cast<QVBoxLayout*>(box_->layout());
  // With turns the box is a panel inside the card, so it gets an outer margin; without them the
  // card itself is the box. The least height is 6 + 36 + 12 = 54 in the first case and 44 in the
  // second.
  if (boxed) {
    outer->setContentsMargins(12, 6, 12, 12);
    inner->setContentsMargins(12, 9, 12, 9);
    box_->setMinimumHeight(36);
  } else {
    outer->setContentsMargins(0, 0, 0, 0);
    inner->setContentsMargins(14, 12, 14, 12);
    box_->setMinimumHeight(44);
  }
  field_->setPlaceholderText(placeholder());
  placeGrip();
  ease(listenAnimation_, listenLevel_, listening ? 1 : 0);
  ease(catchAnimation_, catchLevel_, catching ? 1 : 0);
  // Needed even when neither ease call starts anything, as parts just made visible must get their
  // present opacity.
  applyLevels();
}

// Runs `animation` from where `level` is now to `target`, unless it is there or on its way already.
void ConversationView::ease(QVariantAnimation* animation, double& level, double target) {
  // While running, the place it is heading for counts; at rest, the level it has reached. Repeated
  // syncState calls therefore do not restart a fade.
  const bool running = animation->state() == QAbstractAnimation::Running;
  if (running ? animation->endValue().toDouble() == target : level == target) return;
  animation->stop();
  // Starting at the present level avoids a jump on reversal: a fade stopped at 0.4 on its way to 1
  // runs from 0.4 back to 0.
  animation->setStartValue(level);
  animation->setEndValue(target);
  animation->start();
}

// What listening and catching up change fades with them: the borders, the live wing, the thinking
// label and the text field it stands in for. Parts that leave the box go at once.
void ConversationView::applyLevels() {
  setOpacity(liveWing_, listenLevel_);
  setOpacity(catchingUp_, catchLevel_);
  // The field is hidden while catching up; the complement makes it fade in from 0 to 1 once it
  // returns.
  setOpacity(field_, 1 - catchLevel_);
  // The card's border and the box's border both depend on listenLevel_, and each is painted by a
  // different widget, so both are repainted.
  update();
  box_->update();
}

QString ConversationView::placeholder() const {
  // Listening comes first, so it hides the hint for a dropped item until it ends.
  if (conversation_->listening.get()) return QStringLiteral("Listening\u2026");
  if (conversation_->dropped->has_value()) return QStringLiteral("What should quorVane do with this?");
  return QStringLiteral("Ask, save a note, or change your calendar\u2026 (or hold Super+Alt)");
}

bool ConversationView::sendLit() const {
  // Decides only the colour of the send button: a draft of nothing but spaces and tabs leaves it
  // grey.
  return !text::trimmedSpacesAndTabs(conversation_->draft.get()).empty();
}

void ConversationView::syncDraft() {
  const QString draft = qstring(conversation_->draft.get());
  // Replacing the text resets the cursor and the undo history, so it is done only when the draft
  // really differs, never for the user's own typing.
  if (field_->toPlainText() != draft) {
    updatingField_ = true;
    field_->setPlainText(draft);
    field_->moveCursor(QTextCursor::End);
    updatingField_ = false;
  }
  SymbolButton::Look look = send_->look();
  look.color = sendLit() ? QtStyle::accent() : QtStyle::white(0.25);
  send_->setLook(look);
}

void ConversationView::syncDropped() {
  const auto& dropped = conversation_->dropped.get();
  chip_->setVisible(dropped.has_value());
  if (dropped) {
    chip_->setDropped(*dropped);
    // The question about the dropped item can be typed straight away.
    field_->setFocus();
  }
  field_->setPlaceholderText(placeholder());
}

void ConversationView::send() {
  // Has to be a copy, because the next line empties the draft it was read from.
  const std::string question = conversation_->draft.get();
  conversation_->draft = "";
  conversation_->ask(question);
}

void ConversationView::focusQuestion() { field_->setFocus(Qt::OtherFocusReason); }

// Brings the bottom of the newest turn, with the padding below it, to the bottom of the view.
void ConversationView::scrollToNewest(bool animated) {
  const std::vector<TurnRow*> all = rows();
  if (content_.still || !scroll_->isVisible() || all.empty()) return;
  // Rows that just came or grew are laid out first, so the scroll range and their places are final.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const TurnRow* newest = all.back();
  QScrollBar* bar = scroll_->verticalScrollBar();
  // QRect::bottom() is the last row of pixels inside, hence the + 1. A row at y 400 that is 100
  // high gives 499 + 1 + 12 = 512; in a viewport 300 high the target is 212.
  const int bottom = newest->geometry().bottom() + 1 + turnsLayout_->contentsMargins().bottom();
  // When everything fits, the difference is negative and the clamp gives the top of the range.
  const int target = std::clamp(bottom - scroll_->viewport()->height(), bar->minimum(), bar->maximum());
  const bool running = scrollAnimation_->state() == QAbstractAnimation::Running;
  if (animated) {
    scrollAnimation_->stop();
    // Already there: the old animation is stopped and no new one is needed.
    if (target == bar->value()) return;
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(target);
    scrollAnimation_->start();
  } else if (running) {
    // A scroll on its way ends where the newest turn's bottom is now.
    scrollAnimation_->setEndValue(target);
  } else {
    // Nothing is moving, so the small step made by growing text is taken directly.
    bar->setValue(target);
  }
}

void ConversationView::openLink(const QUrl& url) {
  // Links go through the workspace when the content has one, otherwise to the desktop. Full
  // encoding keeps non-ASCII characters percent-encoded in the string passed on.
  if (content_.workspace)
    (void)content_.workspace->openURL(url.toString(QUrl::FullyEncoded).toStdString());
  else
    QDesktopServices::openUrl(url);
}

void ConversationView::placeGrip() {
  // The grip is in no layout and is placed by hand, 2 points inside the card's corner. For a card
  // from 0 to 400, right() is 399 and x is 399 + 1 - 16 - 2 = 382, so the grip ends at 398.
  const QRect inside = card().toRect();
  grip_->move(inside.right() + 1 - 16 - 2, inside.bottom() + 1 - 16 - 2);
}

QRectF ConversationView::card() const {
  // The widget is larger than the card by the active shadow margins. Painting, the outline, the
  // press test and the grip all start from this rectangle, so they agree on where the card is.
  return QRectF(rect()).marginsRemoved(QMarginsF(activeShadowMargins()));
}

QMargins ConversationView::shadowMargins() const {
  // The blur spreads about its radius past the card, and the drop moves it down.
  const int spread = static_cast<int>(std::ceil(shadowBlur)) + 2;
  const int drop = static_cast<int>(std::ceil(shadowDrop));
  // The drop moves room from the top to the bottom and leaves the total height alone: a spread of
  // 12 with a drop of 4 would give 8 above and 16 below.
  return {spread, spread - drop, spread, spread + drop};
}

void ConversationView::shadowedChanged() {
  // The layout must keep the widgets inside the card, whose rectangle has just changed with the
  // margins; the grip is moved separately because no layout holds it.
  column_->setContentsMargins(activeShadowMargins());
  placeGrip();
  update();
  Q_EMIT outlineChanged();
}

// Blurring a shadow the size of the card takes tens of milliseconds, too long for every step of a
// resize. A small rounded rectangle is blurred once instead; away from its corners each edge of its
// shadow is the same all along, so its middle row and column are stretched to the card's size.
void ConversationView::paintShadow(QPainter& p, const QRectF& inside) {
  // Room for two corners and the blur's reach on both sides, with 2 to spare, so the middle pixel
  // lies where the edge is uniform. A smaller card is blurred at its own size.
  const int most = static_cast<int>(std::ceil(2 * (radius + shadowBlur))) + 2;
  const QSize source(std::min(static_cast<int>(std::ceil(inside.width())), most),
                     std::min(static_cast<int>(std::ceil(inside.height())), most));
  // Every card at least `most` wide and high has the same source size, so resizing it reuses the
  // blurred image.
  if (shadowFor_ != source) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(source)), radius, radius);
    shadow_ = WingPainter::shadow(shape, QColor::fromRgbF(0, 0, 0, static_cast<float>(shadowOpacity)),
                                  shadowBlur, &shadowAt_);
    shadowFor_ = source;
  }
  struct Span {
    double from;  // in the blurred image
    double length;
    double at;  // from the shadow's origin
    double drawn;
  };
  // Cuts one side into a first half, a single middle pixel that takes up the extra length, and the
  // rest. For whole = 51 and extra = 100 that is 25 drawn at 0, one pixel drawn 101 long at 25,
  // and 25 drawn at 126, together 151.
  auto spans = [](int whole, double extra) {
    const int middle = whole / 2;
    return std::array<Span, 3>{
        Span{0, double(middle), 0, double(middle)}, Span{double(middle), 1, double(middle), 1 + extra},
        Span{double(middle + 1), double(whole - middle - 1), middle + 1 + extra, double(whole - middle - 1)}};
  };
  const QPointF origin = inside.topLeft() + shadowAt_ + QPointF(0, shadowDrop);
  p.save();
  // Smoothing could blend in neighbouring pixels where the single pixel is stretched and leave
  // visible seams between the nine parts.
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  for (const Span& x : spans(shadow_.width(), inside.width() - source.width())) {
    for (const Span& y : spans(shadow_.height(), inside.height() - source.height())) {
      if (x.length <= 0 || y.length <= 0) continue;
      p.drawImage(QRectF(origin.x() + x.at, origin.y() + y.at, x.drawn, y.drawn), shadow_,
                  QRectF(x.from, y.from, x.length, y.length));
    }
  }
  p.restore();
}

QPainterPath ConversationView::outline() const {
  QPainterPath path;
  path.addRoundedRect(card(), radius, radius);
  return path;
}

void ConversationView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF inside = card();
  if (shadowed()) paintShadow(p, inside);
  const bool boxed = !conversation_->turns->empty();
  p.setBrush(QtStyle::cardGrey(0.97));
  // Without turns the card's border shows listening, rising from 0.45 to 0.85 with the level. With
  // turns it stays at 0.45 and the border of the box shows it instead.
  p.setPen(QPen(QtStyle::accent(boxed ? 0.45 : 0.45 + 0.4 * listenLevel_), 1));
  // Half a pixel inwards puts the middle of the 1-wide pen on pixel centres, so the line stays
  // sharp and inside the card; the radius shrinks by the same half.
  p.drawRoundedRect(inside.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

void ConversationView::resizeEvent(QResizeEvent* event) {
  PanelView::resizeEvent(event);
  placeGrip();
  // Keeps the grip above the sibling widgets it overlaps, so that it is seen and gets the mouse.
  grip_->raise();
  Q_EMIT outlineChanged();
}

void ConversationView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    content_.onEscape();
    return;
  }
  PanelView::keyPressEvent(event);
}

// The card moves with a drag of at least 2 points on its background or its header.
void ConversationView::mousePressEvent(QMouseEvent* event) {
  // The shadow around the card is not the card.
  if (event->button() != Qt::LeftButton || !outline().contains(event->position())) {
    event->ignore();
    return;
  }
  // Global coordinates, because the window moves under the pointer during a drag and local ones
  // would shift with it.
  pressAt_ = event->globalPosition();
  dragging_ = false;
}

void ConversationView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressAt_) return;
  if (!dragging_) {
    const QPointF moved = event->globalPosition() - *pressAt_;
    // A move of (1, 1) is about 1.4 and does not count yet; (2, 0) starts the drag. After that,
    // every move is passed on, however small.
    if (std::hypot(moved.x(), moved.y()) < 2) return;
    dragging_ = true;
    header_->setCursor(Qt::ClosedHandCursor);
  }
  // False means the drag goes on, true in mouseReleaseEvent that it has ended; no distance is
  // passed.
  content_.onDrag(false);
}

void ConversationView::mouseReleaseEvent(QMouseEvent*) {
  // A press that never became a drag ends without a call.
  if (dragging_) content_.onDrag(true);
  pressAt_.reset();
  dragging_ = false;
  header_->setCursor(Qt::OpenHandCursor);
}

// Does the work of three child widgets without a subclass for each: it reports the box's height,
// paints the box's background and runs the grip. The grip's events stop here, while those of the
// boxes go on to the base filter.
bool ConversationView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == boxOuter_ && event->type() == QEvent::Resize) {
    conversation_->setBoxHeight(boxOuter_->height());
  } else if (watched == box_ && event->type() == QEvent::Paint && !conversation_->turns->empty()) {
    QPainter p(box_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QtStyle::white(0.07));
    // At level 0 there is no border at all, only the faint fill.
    p.setPen(listenLevel_ > 0 ? QPen(QtStyle::accent(0.8 * listenLevel_), 1) : QPen(Qt::NoPen));
    p.drawRoundedRect(QRectF(box_->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
  } else if (watched == grip_) {
    switch (event->type()) {
      case QEvent::Paint: {
        QPainter p(grip_);
        // Moves the origin to the centre of the 16 by 16 grip, so the quarter turn leaves the
        // symbol centred.
        p.translate(8, 8);
        p.rotate(90);
        drawSymbol(p, Symbol::resizeGrip, QRectF(-4.5, -4.5, 9, 9), QtStyle::white(0.3));
        return true;
      }
      case QEvent::MouseButtonPress:
        // Taking the press keeps it from the view behind, where it would begin to move the card.
        return true;
      // With mouse tracking off, the default, moves come only while a button is held, so each one
      // belongs to a resize.
      case QEvent::MouseMove:
        content_.onResize(false);
        return true;
      case QEvent::MouseButtonRelease:
        content_.onResize(true);
        return true;
      default:
        break;
    }
  }
  return PanelView::eventFilter(watched, event);
}

}  // namespace qv
