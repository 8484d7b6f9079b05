/*
 * Shows the wing at the levels in bands_, which come from setBands or, while waving, from a timer
 * that samples wave at the elapsed time. setWaving and the show and hide events together keep that
 * timer to times when the widget is both waving and visible.
 */
#include "platform/qt/WingWidget.h"

#include <QPainter>
#include <cmath>

#include "audio/Wing.h"
#include "platform/qt/WingPainter.h"

namespace qv {

WingWidget::WingWidget(double unit, bool fitted, QWidget* parent)
    : QWidget(parent), unit_(unit), fitted_(fitted) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  frame_.setInterval(16);
  connect(&frame_, &QTimer::timeout, this, [this] {
    bands_ = wave(clock_.elapsed() / 1000.0);
    update();
  });
  clock_.start();
}

void WingWidget::setBands(std::vector<float> bands) {
  // Both sizes are taken before bands_ is replaced, so the layout is told only when the space
  // needed has changed.
  const bool resized = WingPainter::size(bands, unit_, fitted_) != WingPainter::size(bands_, unit_, fitted_);
  bands_ = std::move(bands);
  if (resized) updateGeometry();
  update();
}

void WingWidget::setWaving(bool waving) {
  waving_ = waving;
  if (waving_ && isVisible()) frame_.start();
  if (!waving_) frame_.stop();
}

std::vector<float> WingWidget::wave(double seconds) {
  std::vector<float> bands(Wing::feathers);
  // Levels run from 0 to 0.6. At 0 seconds feather 0 stands at 0.3 and feather 1 at about 0.1.
  for (int i = 0; i < Wing::feathers; ++i)
    bands[static_cast<size_t>(i)] = static_cast<float>(0.3 + 0.3 * std::sin(5 * seconds - 0.75 * i));
  return bands;
}

QSize WingWidget::sizeHint() const {
  const QSizeF s = WingPainter::size(bands_, unit_, fitted_);
  return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void WingWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  WingPainter::paint(p, QRectF(rect()), bands_, unit_, fitted_);
}

void WingWidget::showEvent(QShowEvent*) {
  if (waving_) frame_.start();
}

void WingWidget::hideEvent(QHideEvent*) { frame_.stop(); }

}  // namespace qv
