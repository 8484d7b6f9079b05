/*
 * Wraps plain text with QTextLayout and paints it. lay does the line breaking for both
 * heightForWidth and paintEvent, so the measured height agrees with what is drawn at the same
 * width.
 */
#include "platform/qt/WrappedText.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>
#include <cmath>

#include "ui/ConversationWindow.h"

namespace qv {

WrappedText::WrappedText(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrappedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

double WrappedText::lay(QTextLayout& layout, double width) const {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setFont(font());
  layout.beginLayout();
  double y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    // A width of 0 or less is raised to 1, so a line always has some room.
    line.setLineWidth(std::max(width, 1.0));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

int WrappedText::heightForWidth(int width) const {
  QTextLayout layout(text_);
  // Even an empty text takes the height of one line.
  return static_cast<int>(std::ceil(std::max(lay(layout, width), QFontMetricsF(font()).height())));
}

QSize WrappedText::sizeHint() const {
  // As wide as the longest line unwrapped, never wider than a measured answer line.
  const QFontMetricsF m(font());
  double widest = 0;
  for (const QString& line : text_.split(QLatin1Char('\n')))
    widest = std::max(widest, m.horizontalAdvance(line));
  // Rounding up keeps a lost fraction from wrapping the longest line: 120.3 becomes 121. The
  // height is then measured at that same width.
  const int width = static_cast<int>(std::ceil(std::min(widest, ConversationWindow::measureWidth)));
  return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
  // A width of 1 lets a layout narrow the text as far as it likes.
  return {1, static_cast<int>(std::ceil(QFontMetricsF(font()).height()))};
}

void WrappedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  QTextLayout layout(text_);
  lay(layout, width());
  layout.draw(&p, QPointF(0, 0));
}

}  // namespace qv
