/*
 * Measures text in the fonts QtStyle gives the views, so that computed frames fit what is drawn.
 * The width is that of a single unwrapped line, while the height comes from laying the text out at
 * a given width and adding up its lines.
 */
#include "platform/qt/QtTextMeasurer.h"

#include <QFontMetricsF>
#include <QString>
#include <QTextLayout>
#include <QTextOption>
#include <algorithm>

#include "platform/qt/QtStyle.h"

namespace qv {

namespace {

// The size is passed along because a string_view need not end in a null byte.
QString qstring(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

double QtTextMeasurer::width(std::string_view text, double pointSize, Weight weight) const {
  return QFontMetricsF(QtStyle::font(pointSize, weight)).horizontalAdvance(qstring(text));
}

double QtTextMeasurer::height(std::string_view text, double width, double pointSize, Weight weight) const {
  const QFont font = QtStyle::font(pointSize, weight);
  const QFontMetricsF metrics(font);
  // QTextLayout takes line breaks as line separators; a paragraph break would end the layout.
  QString s = qstring(text);
  s.replace(QLatin1Char('\n'), QChar::LineSeparator);
  QTextLayout layout(s, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  double height = 0;
  int lines = 0;
  layout.beginLayout();
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    // The width decides where this line breaks, so it must be set before the height is read and
    // the next line is made.
    line.setLineWidth(width);
    height += line.height();
    ++lines;
  }
  layout.endLayout();
  if (lines == 0) height = metrics.height();
  // Line heights leave out the leading, which belongs between lines: three lines of 16 with a
  // leading of 1 give 48 + 2 = 50. The max keeps the count of gaps at 0 when there are no lines.
  return height + std::max(0, lines - 1) * metrics.leading();
}

}  // namespace qv
