/*
 * Paints the level bands as a lone wing, centred in a translucent panel that lets mouse events
 * through. Each change of the bands asks for a repaint, and painting reads them from the model
 * again, so the view holds no copy.
 */
#include "platform/qt/CaretWingView.h"

#include <QPainter>

#include "platform/qt/WingPainter.h"

namespace qv {

CaretWingView::CaretWingView(std::shared_ptr<OverlayModel> model, QWidget* parent)
    : PanelView(parent), model_(std::move(model)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  watch_ = model_->bands.subscribe([this](const auto&) { update(); });
}

QRectF CaretWingView::wingRect() const {
  const QSizeF size = WingPainter::size(model_->bands.get(), unit, false);
  // The wing is centred, not scaled: 20 wide in a view 40 wide, it starts at 10.
  const QRectF inside = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
  return {inside.center().x() - size.width() / 2, inside.center().y() - size.height() / 2, size.width(),
          size.height()};
}

// Without a compositor the wing keeps a small dark plate behind it, so it reads on any background.
QPainterPath CaretWingView::outline() const {
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()).adjusted(2, 2, -2, -2), 6, 6);
  return path;
}

void CaretWingView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  WingPainter::paint(p, wingRect(), model_->bands.get(), unit, false);
}

}  // namespace qv
