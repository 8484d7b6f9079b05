#include "Screenshots.h"

#include <QCoreApplication>
#include <QDir>
#include <QPixmap>
#include <QWidget>

namespace qv::test {

void settleWidgets() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

QString screenshot(QWidget* widget, const QString& name) {
  if (!widget->isVisible()) widget->show();
  settleWidgets();
  const QString folder = QStringLiteral(QV_SCREENSHOTS);
  QDir().mkpath(folder);
  const QString path = folder + QLatin1Char('/') + name + QStringLiteral(".png");
  widget->grab().save(path);
  return path;
}

}  // namespace qv::test
