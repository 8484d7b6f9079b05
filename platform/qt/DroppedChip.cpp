/*
 * Builds and paints the rounded chip for dropped content, with a row of quick-action buttons below
 * it. setDropped stores what to show; the chip's background and its icon are painted from an event
 * filter on those two child widgets, so neither needs a subclass. The same filter recuts the title
 * when its label is resized. Clicks leave through the onAsk and onRemove callbacks.
 */
#include "platform/qt/DroppedChip.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QPainter>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/qt/ConversationDrawing.h"
#include "platform/qt/QtStyle.h"

namespace qv {

namespace {

using Weight = TextMeasurer::Weight;

QLabel* label(const QFont& font, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setFont(font);
  setTextColor(l, color);
  return l;
}

}  // namespace

// Each string is both a button's label and the text handed to onAsk, and the order is that of
// actionButtons().
const std::vector<std::string>& DroppedChip::actions() {
  static const std::vector<std::string> names = {"Save to notes", "Summarize", "Add to my calendar"};
  return names;
}

DroppedChip::DroppedChip(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  chip_ = new QWidget(this);
  chip_->installEventFilter(this);
  auto* row = new QHBoxLayout(chip_);
  row->setContentsMargins(10, 7, 10, 7);
  row->setSpacing(8);
  icon_ = new QLabel(chip_);
  icon_->setFixedSize(12, 12);
  icon_->installEventFilter(this);
  row->addWidget(icon_);
  titleLabel_ = label(QtStyle::font(12), QtStyle::white(0.85), chip_);
  // Plain text keeps QLabel from reading a title that looks like HTML as markup.
  titleLabel_->setTextFormat(Qt::PlainText);
  // An explicit minimum lets the layout squeeze the label below the width of its text, down to 20,
  // and elide() then cuts the title to fit.
  titleLabel_->setMinimumWidth(20);
  titleLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  titleLabel_->installEventFilter(this);
  row->addWidget(titleLabel_, 1);
  size_ = label(QtStyle::font(11), QtStyle::white(0.45), chip_);
  row->addWidget(size_);
  SymbolButton::Look x = iconOnly(Symbol::xmark, 9, QtStyle::white(0.5));
  remove_ = new SymbolButton(x, {}, chip_);
  remove_->setToolTip(QStringLiteral("Take it away"));
  // The callback is looked up at the click, so the owner may set it after construction.
  connect(remove_, &QAbstractButton::clicked, this, [this] { onRemove(); });
  row->addWidget(remove_);
  column->addWidget(chip_);

  auto* actionsRow = new QHBoxLayout;
  actionsRow->setSpacing(6);
  for (const std::string& action : actions()) {
    SymbolButton::Look look;
    look.font = QtStyle::font(11, Weight::medium);
    look.color = QtStyle::white(0.85);
    look.fill = QtStyle::white(0.1);
    look.radius = 7;
    look.padX = 9;
    look.padY = 4;
    auto* button = new SymbolButton(look, qstring(action), this);
    connect(button, &QAbstractButton::clicked, this, [this, action] { onAsk(action); });
    actionButtons_.push_back(button);
    actionsRow->addWidget(button);
  }
  actionsRow->addStretch(1);
  column->addLayout(actionsRow);
}

void DroppedChip::setDropped(const Dropped& dropped) {
  named_ = dropped.name.has_value();
  title_ = qstring(dropped.title());
  size_->setText(qstring(dropped.size()));
  icon_->update();
  // A new title can leave the label's width as it was, and then no resize event comes to recut it.
  elide();
}

void DroppedChip::elide() {
  titleLabel_->setText(QFontMetricsF(titleLabel_->font())
                           .elidedText(title_, Qt::ElideRight, std::max(0, titleLabel_->width())));
}

bool DroppedChip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == chip_ && event->type() == QEvent::Paint) {
    QPainter p(chip_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QtStyle::accent(0.14));
    p.drawRoundedRect(QRectF(chip_->rect()), 8, 8);
    // Returning true ends the paint event here, so the widget's own painting does not run
    // afterwards.
    return true;
  }
  if (watched == icon_ && event->type() == QEvent::Paint) {
    QPainter p(icon_);
    drawSymbol(p, named_ ? Symbol::docText : Symbol::textQuote, QRectF(icon_->rect()), QtStyle::white(0.85));
    return true;
  }
  if (watched == titleLabel_ && event->type() == QEvent::Resize) elide();
  return QWidget::eventFilter(watched, event);
}

}  // namespace qv
