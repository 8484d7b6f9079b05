/*
 * Draws a symbol and one line of text for dropped content, cutting the text to the width the
 * layout gives. setDropped stores the words, the size hints tell the layout how much room they
 * want and how little they can do with, and shown() makes the cut afresh at each paint, so a
 * resize needs no handling of its own.
 */
#include "platform/qt/DroppedLine.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/qt/ConversationDrawing.h"
#include "platform/qt/QtStyle.h"
#include "platform/qt/Symbols.h"

namespace qv {

DroppedLine::DroppedLine(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFont(QtStyle::font(11));
  // As wide as the words when there is room; narrower, down to a cut title, when there is not.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void DroppedLine::setDropped(const Dropped& dropped) {
  const bool named = dropped.name.has_value();
  const QString title = qstring(dropped.title());
  const QString size = QStringLiteral(" \u00B7 ") + qstring(dropped.size());
  // The same content set again costs no relayout or repaint. The first call gets through even with
  // an empty title, because size_ starts empty and a stored size carries the separator.
  if (named == named_ && title == title_ && size == size_) return;
  named_ = named;
  title_ = title;
  size_ = size;
  updateGeometry();
  update();
}

// At a width of 200 the words have 200 - 11 - 5 = 184. A size 50 wide then leaves the title 134.
QString DroppedLine::shown() const {
  const QFontMetricsF m(font());
  const double room = width() - symbolSize - spacing;
  const double sizeWidth = m.horizontalAdvance(size_);
  // The size stays whole while any of the title fits beside it; past that the whole line is cut.
  if (m.horizontalAdvance(QStringLiteral("\u2026")) + sizeWidth <= room)
    return m.elidedText(title_, Qt::ElideRight, room - sizeWidth) + size_;
  // A line narrower than its symbol and spacing makes room negative, hence the floor of zero.
  return m.elidedText(title_ + size_, Qt::ElideRight, std::max(0.0, room));
}

QSize DroppedLine::sizeHint() const {
  const QFontMetricsF m(font());
  const double words = m.horizontalAdvance(title_ + size_);
  // Rounded up, since rounding down could cut words that would just fit.
  return {static_cast<int>(std::ceil(symbolSize + spacing + words)),
          static_cast<int>(std::ceil(std::max(symbolSize, m.height())))};
}

// Room for the symbol and a lone ellipsis: the layout may shrink the line this far.
QSize DroppedLine::minimumSizeHint() const {
  const QFontMetricsF m(font());
  return {static_cast<int>(std::ceil(symbolSize + spacing + m.horizontalAdvance(QStringLiteral("\u2026")))),
          sizeHint().height()};
}

void DroppedLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = QtStyle::accent(0.9);
  const QRectF all = QRectF(rect());
  drawSymbol(p, named_ ? Symbol::docText : Symbol::textQuote,
             QRectF(0, all.center().y() - symbolSize / 2, symbolSize, symbolSize), ink);
  p.setFont(font());
  p.setPen(ink);
  const double x = symbolSize + spacing;
  p.drawText(QRectF(x, 0, all.width() - x, all.height()), Qt::AlignLeft | Qt::AlignVCenter, shown());
}

}  // namespace qv
