#pragma once

#include <QString>

class QImage;
class QWidget;

namespace qv::test {

// Renders `widget` (shown offscreen first when it is not on screen yet) to
// <build dir>/screenshots/<name>.png for a person to look at; gives the path written.
QString screenshot(QWidget* widget, const QString& name);

// Saves a picture composed by a test the same way; gives the path written.
QString screenshot(const QImage& image, const QString& name);

// Lets the widgets lay themselves out and paint: runs Qt's pending events.
void settleWidgets();

}  // namespace qv::test
