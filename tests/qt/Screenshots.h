#pragma once

#include <QString>

class QWidget;

namespace qv::test {

// Renders `widget` (shown offscreen first when it is not on screen yet) to
// <build dir>/screenshots/<name>.png for a person to look at; gives the path written.
QString screenshot(QWidget* widget, const QString& name);

// Lets the widgets lay themselves out and paint: runs Qt's pending events.
void settleWidgets();

}  // namespace qv::test
