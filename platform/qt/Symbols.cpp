/*
 * Draws small symbols from vector shapes and offers a flat button that combines one with a title.
 * Shapes are given in fractions of a square, so one set of coordinates serves all sizes.
 * SymbolButton keeps its appearance in a Look; sizeHint measures that Look and paintEvent centres
 * the measured content in whatever space the layout grants, so the two must agree on padding and
 * spacing.
 */
#include "platform/qt/Symbols.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <cmath>

namespace qv {

// Works in the largest square centred in the box: a box 20 by 10 at the origin gives a square of
// side 10 from x 5 to 15. The painter's state is saved and restored, so the caller's pen, brush
// and hints survive.
void drawSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color) {
  const double s = std::min(box.width(), box.height());
  const QRectF r(box.center().x() - s / 2, box.center().y() - s / 2, s, s);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  // The line width grows with the square but never falls below 1: side 10 gives 1.4, while side 6
  // would give 0.84 and gets 1.
  QPen pen(color, std::max(1.0, s * 0.14), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  // Maps fractions of the square to painter coordinates, with y running downwards: for side 10,
  // (0.5, 0.24) lies 5 right of and 2.4 below the top-left corner.
  auto at = [&](double x, double y) { return QPointF(r.x() + x * s, r.y() + y * s); };
  switch (symbol) {
    case Symbol::xmark:
      painter.drawLine(at(0.15, 0.15), at(0.85, 0.85));
      painter.drawLine(at(0.85, 0.15), at(0.15, 0.85));
      break;
    case Symbol::stopFill:
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawRoundedRect(QRectF(at(0.1, 0.1), at(0.9, 0.9)), s * 0.12, s * 0.12);
      break;
    case Symbol::arrowUpCircleFill: {
      QPainterPath disc;
      disc.addEllipse(r.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
      QPainterPath arrow;
      arrow.moveTo(at(0.5, 0.24));
      arrow.lineTo(at(0.74, 0.48));
      arrow.lineTo(at(0.58, 0.48));
      arrow.lineTo(at(0.58, 0.76));
      arrow.lineTo(at(0.42, 0.76));
      arrow.lineTo(at(0.42, 0.48));
      arrow.lineTo(at(0.26, 0.48));
      arrow.closeSubpath();
      painter.setPen(Qt::NoPen);
      // The arrow is cut out of the disc, not painted over it, so whatever lies behind the symbol
      // shows through.
      painter.fillPath(disc.subtracted(arrow), color);
      break;
    }
    case Symbol::resizeGrip: {
      // Two arrowheads on a diagonal from the top-right to the bottom-left corner, turned a quarter
      // so they point where the grip pulls.
      pen.setWidthF(std::max(1.0, s * 0.12));
      // The painter holds its own copy of the pen, so a changed width counts only after the pen is
      // set again.
      painter.setPen(pen);
      painter.drawLine(at(0.2, 0.2), at(0.8, 0.8));
      painter.drawPolyline(QPolygonF({at(0.2, 0.5), at(0.2, 0.2), at(0.5, 0.2)}));
      painter.drawPolyline(QPolygonF({at(0.5, 0.8), at(0.8, 0.8), at(0.8, 0.5)}));
      break;
    }
    case Symbol::docText:
      pen.setWidthF(std::max(1.0, s * 0.09));
      painter.setPen(pen);
      painter.drawRoundedRect(QRectF(at(0.2, 0.08), at(0.8, 0.92)), s * 0.08, s * 0.08);
      for (double y : {0.32, 0.5, 0.68}) painter.drawLine(at(0.33, y), at(0.67, y));
      break;
    case Symbol::textQuote:
      pen.setWidthF(std::max(1.0, s * 0.1));
      painter.setPen(pen);
      painter.drawLine(at(0.12, 0.2), at(0.12, 0.8));
      for (double y : {0.25, 0.5, 0.75}) painter.drawLine(at(0.3, y), at(0.88, y));
      break;
    case Symbol::checkmarkCircleFill: {
      QPainterPath disc;
      disc.addEllipse(r.adjusted(s * 0.04, s * 0.04, -s * 0.04, -s * 0.04));
      QPainterPathStroker stroker;
      stroker.setWidth(s * 0.12);
      stroker.setCapStyle(Qt::RoundCap);
      stroker.setJoinStyle(Qt::RoundJoin);
      QPainterPath tick;
      tick.moveTo(at(0.28, 0.52));
      tick.lineTo(at(0.44, 0.68));
      tick.lineTo(at(0.72, 0.34));
      painter.setPen(Qt::NoPen);
      // The tick is an open line without area. The stroker turns it into an outline 0.12 of the
      // side wide, which can then be cut out of the disc like the arrow above.
      painter.fillPath(disc.subtracted(stroker.createStroke(tick)), color);
      break;
    }
    case Symbol::circle:
      pen.setWidthF(std::max(1.0, s * 0.08));
      painter.setPen(pen);
      // Pen width and inset are both 0.08 of the side, so the line's outer edge lies at 0.04,
      // level with the filled check disc: for side 20, inset 1.6 less half the 1.6 pen is 0.8.
      // Below side 12.5 the pen's minimum of 1 moves the edge slightly outwards.
      painter.drawEllipse(r.adjusted(s * 0.08, s * 0.08, -s * 0.08, -s * 0.08));
      break;
    case Symbol::calendarBadgeCheckmark:
      pen.setWidthF(std::max(1.0, s * 0.09));
      painter.setPen(pen);
      painter.drawRoundedRect(QRectF(at(0.1, 0.18), at(0.9, 0.9)), s * 0.1, s * 0.1);
      painter.drawLine(at(0.1, 0.38), at(0.9, 0.38));
      painter.drawLine(at(0.32, 0.08), at(0.32, 0.26));
      painter.drawLine(at(0.68, 0.08), at(0.68, 0.26));
      painter.drawPolyline(QPolygonF({at(0.34, 0.62), at(0.46, 0.74), at(0.68, 0.5)}));
      break;
    case Symbol::bellBadgeFill: {
      QPainterPath bell;
      bell.moveTo(at(0.14, 0.76));
      bell.lineTo(at(0.24, 0.6));
      bell.lineTo(at(0.24, 0.42));
      bell.cubicTo(at(0.24, 0.2), at(0.36, 0.12), at(0.5, 0.12));
      bell.cubicTo(at(0.64, 0.12), at(0.76, 0.2), at(0.76, 0.42));
      bell.lineTo(at(0.76, 0.6));
      bell.lineTo(at(0.86, 0.76));
      bell.closeSubpath();
      bell.addEllipse(QRectF(at(0.42, 0.8), at(0.58, 0.94)));
      painter.setPen(Qt::NoPen);
      painter.fillPath(bell, color);
      painter.setBrush(color);
      painter.drawEllipse(QRectF(at(0.7, 0.02), at(0.98, 0.3)));
      break;
    }
  }
  painter.restore();
}

SymbolButton::SymbolButton(Look look, const QString& title, QWidget* parent)
    : QAbstractButton(parent), look_(std::move(look)) {
  setText(title);
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::ArrowCursor);
  // Reads the member because the parameter has already been moved from.
  setFont(look_.font);
}

void SymbolButton::setLook(Look look) {
  look_ = std::move(look);
  setFont(look_.font);
  // The new look can change sizeHint, so the layout has to ask again; update() alone would only
  // repaint at the old size.
  updateGeometry();
  update();
}

// Puts symbol and title side by side and takes the taller of the two. A symbol of 11, spacing 5
// and a title 60 by 13.2 without padding give 76 by 14. Spacing counts only when both are present.
QSize SymbolButton::sizeHint() const {
  const QFontMetricsF metrics(look_.font);
  double w = 0;
  double h = 0;
  if (look_.symbol) {
    w += look_.symbolSize;
    h = look_.symbolSize;
  }
  if (!text().isEmpty()) {
    if (look_.symbol) w += look_.spacing;
    w += metrics.horizontalAdvance(text());
    h = std::max(h, metrics.height());
  }
  return {static_cast<int>(std::ceil(w + 2 * look_.padX)), static_cast<int>(std::ceil(h + 2 * look_.padY))};
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF all = QRectF(rect());
  if (look_.fill.alpha() > 0) {
    p.setPen(Qt::NoPen);
    p.setBrush(look_.fill);
    p.drawRoundedRect(all, look_.radius, look_.radius);
  }
  const QSize hint = sizeHint();
  // Centres the content when the button is wider than its hint: width 100, hint 80 and padX 10
  // start the symbol at 10 + 10 = 20.
  double x = all.x() + (all.width() - hint.width()) / 2 + look_.padX;
  if (look_.symbol) {
    const QRectF box(x, all.center().y() - look_.symbolSize / 2, look_.symbolSize, look_.symbolSize);
    drawSymbol(p, *look_.symbol, box, look_.color);
    x += look_.symbolSize + look_.spacing;
  }
  if (!text().isEmpty()) {
    p.setFont(look_.font);
    p.setPen(look_.color);
    // The text's rectangle runs to the button's right edge, past the padding, which leaves slack
    // for rounding.
    p.drawText(QRectF(x, all.y(), all.right() - x, all.height()), Qt::AlignLeft | Qt::AlignVCenter, text());
  }
}

}  // namespace qv
