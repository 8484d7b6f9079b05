#pragma once

#include <QColor>
#include <QString>
#include <string>

#include "platform/qt/Symbols.h"

class QWidget;

namespace qv {

// Helpers the views of the conversation window share.

QString qstring(const std::string& s);

// Sets the colour `w` draws its text in.
void setTextColor(QWidget* w, const QColor& color);

// The card draws its own background: the widgets inside paint none.
void clearBackground(QWidget* w);

// The look of a button that shows only a symbol.
SymbolButton::Look iconOnly(Symbol symbol, double size, const QColor& color);

}  // namespace qv
