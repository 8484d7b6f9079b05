#pragma once

#include <memory>
#include <vector>

#include "platform/qt/PanelView.h"
#include "support/Observable.h"
#include "ui/OverlayModel.h"

namespace qv {

// The wing alone, beside the text caret: the level bands at a small unit, inset on every side, no
// capsule and no text.
class CaretWingView final : public PanelView {
  Q_OBJECT
 public:
  static constexpr double unit = 2.4;
  static constexpr double inset = 6;

  explicit CaretWingView(std::shared_ptr<OverlayModel> model, QWidget* parent = nullptr);

  // Where the wing is drawn, in the view's coordinates.
  QRectF wingRect() const;
  QPainterPath outline() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::shared_ptr<OverlayModel> model_;
  Subscription watch_;
};

}  // namespace qv
