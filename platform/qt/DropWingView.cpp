#include "platform/qt/DropWingView.h"

#include <QDragEnterEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/qt/QtStyle.h"
#include "platform/qt/WingPainter.h"

namespace qv {

namespace {

// The drag's source decides what the receiver may do; the target chooses among those.
DragOperations allowed(Qt::DropActions actions) {
  return {actions.testFlag(Qt::CopyAction), actions.testFlag(Qt::LinkAction),
          actions.testFlag(Qt::MoveAction)};
}

Qt::DropAction toQt(DragOperation op) {
  switch (op) {
    case DragOperation::copy:
      return Qt::CopyAction;
    case DragOperation::link:
      return Qt::LinkAction;
    case DragOperation::generic:
      return Qt::MoveAction;
    case DragOperation::none:
      return Qt::IgnoreAction;
  }
  return Qt::IgnoreAction;
}

template <class Event>
void answer(Event* event, DragOperation op) {
  if (op == DragOperation::none) {
    event->ignore();
    return;
  }
  event->setDropAction(toQt(op));
  event->accept();
}

}  // namespace

std::vector<std::string> MimePasteboard::types(size_t item) const {
  std::vector<std::string> out;
  if (!mime_ || item != 0) return out;
  for (const QString& format : mime_->formats()) out.push_back(format.toStdString());
  // Qt hands text from other programs over as text/plain of the drag's charset; the core looks for
  // UTF-8 text, which Qt converts to on request.
  const std::string utf8(Pasteboard::plainText);
  if (mime_->hasText() && std::find(out.begin(), out.end(), utf8) == out.end()) out.push_back(utf8);
  return out;
}

std::optional<std::string> MimePasteboard::data(size_t item, std::string_view type) const {
  if (!mime_ || item != 0) return std::nullopt;
  if (type == Pasteboard::plainText && mime_->hasText()) return mime_->text().toStdString();
  const QString format = QString::fromUtf8(type.data(), static_cast<qsizetype>(type.size()));
  if (!mime_->hasFormat(format)) return std::nullopt;
  return mime_->data(format).toStdString();
}

DropWingView::DropWingView(DropWingContent content, QWidget* parent)
    : PanelView(parent), content_(std::move(content)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAcceptDrops(true);
  progress_ = content_.model->over.get() ? 1 : 0;
  over_.setDuration(overAnimationMs);
  over_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&over_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    progress_ = value.toDouble();
    update();
  });
  watch_ = content_.model->over.subscribe([this](bool over) {
    const double target = over ? 1 : 0;
    const bool heading =
        over_.state() == QAbstractAnimation::Running && over_.endValue().toDouble() == target;
    if (heading || (over_.state() != QAbstractAnimation::Running && progress_ == target)) return;
    // From wherever the card is now, also halfway back from a drag that just left.
    over_.stop();
    over_.setStartValue(progress_);
    over_.setEndValue(target);
    over_.start();
    update();
  });
}

std::vector<float> DropWingView::bands() const {
  return std::vector<float>(7, static_cast<float>(0.12 + (0.6 - 0.12) * progress_));
}

DropWingView::Border DropWingView::border() const {
  // Dashed, thin and half transparent at rest; solid, wider and full when a drag is over the card.
  return {0.5 + 0.5 * progress_, 1.5 + 0.5 * progress_, 5 * (1 - progress_)};
}

QString DropWingView::title() const {
  return content_.model->over.get() ? QStringLiteral("Let go") : QStringLiteral("Drop it on quorVane");
}

QRectF DropWingView::card() const { return QRectF(rect()).adjusted(padding, padding, -padding, -padding); }

QRectF DropWingView::wingRect() const {
  const QSizeF wing = WingPainter::size(bands(), unit, true);
  const double textWidth =
      std::ceil(QFontMetricsF(QtStyle::font(14, TextMeasurer::Weight::medium)).horizontalAdvance(title()));
  const double row = wing.width() + spacing + textWidth;
  const QRectF c = card();
  return {c.center().x() - row / 2, c.center().y() - wing.height() / 2, wing.width(), wing.height()};
}

QRectF DropWingView::titleRect() const {
  const QFontMetricsF metrics(QtStyle::font(14, TextMeasurer::Weight::medium));
  const QRectF wing = wingRect();
  return {wing.right() + spacing, card().center().y() - metrics.height() / 2,
          std::ceil(metrics.horizontalAdvance(title())), metrics.height()};
}

QPainterPath DropWingView::outline() const {
  QPainterPath path;
  path.addRoundedRect(card(), radius, radius);
  return path;
}

void DropWingView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF c = card();
  p.setPen(Qt::NoPen);
  p.setBrush(QtStyle::cardGrey(0.96));
  p.drawRoundedRect(c, radius, radius);
  // The border lies inside the card.
  const Border b = border();
  const double border = b.width;
  QPen pen(QtStyle::accent(b.opacity), border);
  // Gaps narrower than a hundredth of a point are drawn as the solid line they are about to become.
  if (b.gap > 0.01) {
    pen.setDashPattern({6 / border, b.gap / border});
    pen.setCapStyle(Qt::FlatCap);
  }
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  const double half = border / 2;
  p.drawRoundedRect(c.adjusted(half, half, -half, -half), radius - half, radius - half);
  WingPainter::paint(p, wingRect(), bands(), unit, true);
  p.setFont(QtStyle::font(14, TextMeasurer::Weight::medium));
  p.setPen(QtStyle::white(0.92));
  p.drawText(titleRect(), Qt::AlignLeft | Qt::AlignVCenter, title());
}

void DropWingView::dragEnterEvent(QDragEnterEvent* event) {
  const DragOperation op = content_.target->entered(allowed(event->possibleActions()));
  answer(event, op);
  // Qt sends no leave for a drag that was refused on entering: the drag is over for the wing now.
  if (op == DragOperation::none) content_.target->exited();
}

void DropWingView::dragMoveEvent(QDragMoveEvent* event) {
  answer(event, content_.target->updated(allowed(event->possibleActions())));
}

void DropWingView::dragLeaveEvent(QDragLeaveEvent*) { content_.target->exited(); }

void DropWingView::dropEvent(QDropEvent* event) {
  const MimePasteboard pasteboard(event->mimeData());
  const bool taken = content_.target->perform(pasteboard);
  // Qt sends no leave after a drop: the drag has ended here.
  content_.target->ended();
  if (taken) {
    event->setDropAction(toQt(DropTarget::choose(allowed(event->possibleActions()))));
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace qv
