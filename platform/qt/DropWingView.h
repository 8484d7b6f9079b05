#pragma once

#include <QMimeData>
#include <QVariantAnimation>
#include <memory>

#include "platform/qt/PanelView.h"
#include "ports/Pasteboard.h"
#include "support/Observable.h"
#include "ui/DropWing.h"

namespace qv {

// A dragged item's data seen as a pasteboard of one item, so the core reads a drop as it reads the
// clipboard. Read-only: it lives only for one drag callback.
class MimePasteboard final : public Pasteboard {
 public:
  explicit MimePasteboard(const QMimeData* mime) : mime_(mime) {}

  int64_t changeCount() const override { return 0; }
  size_t itemCount() const override { return mime_ ? 1 : 0; }
  std::vector<std::string> types(size_t item) const override;
  std::optional<std::string> data(size_t item, std::string_view type) const override;
  void clearContents() override {}
  bool setString(std::string_view, std::string_view) override { return false; }
  bool setData(std::string_view, std::string_view) override { return false; }
  bool writeItems(const std::vector<Item>&) override { return false; }

 private:
  const QMimeData* mime_;
};

// The drop wing's face: the wing and "Drop it on quorVane" in a dark rounded card with a dashed
// accent border, lit up with "Let go" while a drag is over it (the border and the wing ease into and
// out of that state). It is also the drop target: Qt's
// drag-and-drop events are handed to the core's `DropTarget`, and nothing inside takes the mouse.
class DropWingView final : public PanelView {
  Q_OBJECT
 public:
  static constexpr double unit = 3.2;
  static constexpr double spacing = 12;
  static constexpr double padding = 4;
  static constexpr double radius = 18;
  // How long the card takes to light up or go back, in milliseconds.
  static constexpr int overAnimationMs = 120;

  // The card's inner border as drawn now.
  struct Border {
    double opacity;
    double width;
    double gap;  // between dashes of 6 points; 0 for a solid line
  };

  explicit DropWingView(DropWingContent content, QWidget* parent = nullptr);

  // What the view says now.
  QString title() const;
  // Where the wing and the title are drawn.
  QRectF wingRect() const;
  QRectF titleRect() const;
  QPainterPath outline() const override;
  Border border() const;
  // How far the card is lit up, 0 to 1, and the animation that moves it.
  double overProgress() const { return progress_; }
  QVariantAnimation& overAnimation() { return over_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  std::vector<float> bands() const;
  QRectF card() const;

  DropWingContent content_;
  Subscription watch_;
  double progress_ = 0;
  QVariantAnimation over_;
};

}  // namespace qv
