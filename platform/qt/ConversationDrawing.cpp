/*
 * Small helpers for text, palettes and button looks; the palette setters start from the widget's
 * present palette, so roles they do not set keep their colours.
 */
#include "platform/qt/ConversationDrawing.h"

#include <QPalette>
#include <QWidget>

namespace qv {

QString qstring(const std::string& s) { return QString::fromStdString(s); }

void setTextColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  // Labels draw with WindowText and text editors with Text, so both are set.
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  w->setPalette(p);
}

void clearBackground(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::transparent);
  p.setColor(QPalette::Base, Qt::transparent);
  w->setPalette(p);
  w->setAutoFillBackground(false);
}

SymbolButton::Look iconOnly(Symbol symbol, double size, const QColor& color) {
  SymbolButton::Look look;
  look.symbol = symbol;
  look.symbolSize = size;
  look.color = color;
  return look;
}

}  // namespace qv
