#pragma once

#include <QImage>
#include <QTimer>
#include <memory>
#include <vector>

#include "platform/TextMeasurer.h"
#include "platform/qt/PanelView.h"
#include "support/Observable.h"
#include "ui/OverlayModel.h"

namespace qv {

// The dictation pill: a dark capsule centred in its 560 × 56 panel holding the wing and the words
// heard so far, a spinner with "Writing…" or "Polishing…", or a short message.
class PillView final : public PanelView {
  Q_OBJECT
 public:
  static constexpr double capsuleHeight = 36;
  static constexpr double inset = 14;
  static constexpr double spacing = 8;
  static constexpr double wingUnit = 3.2;
  static constexpr double spinnerSize = 16;
  static constexpr double messageWidth = 280;

  // What is drawn where, in the view's coordinates.
  struct Layout {
    QRectF capsule;
    QRectF wing;     // empty when no wing is shown
    QRectF spinner;  // empty when no spinner is shown
    QRectF text;     // empty when no text is shown
    QString shown;   // the text as drawn (cut at its head when too long)
    QFont font;
    QColor color;
    bool wrap = false;
    bool empty = true;  // hidden: nothing at all
  };

  PillView(std::shared_ptr<OverlayModel> model, std::shared_ptr<TextMeasurer> measurer,
           QWidget* parent = nullptr);

  Layout layout() const;
  // The spinner's timer is running.
  bool spinnerRunning() const { return spin_.isActive(); }
  QPainterPath outline() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void changed();
  void updateSpinner();
  bool spinning() const;

  std::shared_ptr<OverlayModel> model_;
  std::shared_ptr<TextMeasurer> measurer_;
  std::vector<Subscription> watch_;
  QTimer spin_;
  int spinStep_ = 0;
  mutable QImage shadow_;
  mutable QPointF shadowAt_;
  mutable double shadowWidth_ = -1;
};

}  // namespace qv
