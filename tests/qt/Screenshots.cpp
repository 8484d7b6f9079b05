/*
 * Writes test pictures as PNG files into the folder named by QV_SCREENSHOTS; a widget is shown,
 * settled and grabbed first.
 */
#include "Screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>
#include <QWidget>

namespace qv::test {

void settleWidgets() {
  // Handling one round of events can post more, such as a layout followed by a paint.
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QString screenshot(const QImage& image, const QString& name) {
  const QString folder = QStringLiteral(QV_SCREENSHOTS);
  QDir().mkpath(folder);
  const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  image.save(path);
  return path;
}

QString screenshot(QWidget* widget, const QString& name) {
  if (!widget->isVisible()) widget->show();
  settleWidgets();
  return screenshot(widget->grab().toImage(), name);
}

}  // namespace qv::test
