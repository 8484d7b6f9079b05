#pragma once

#include <QImage>
#include <QTimer>
#include <QVariantAnimation>
#include <memory>
#include <string>
#include <vector>

#include "platform/qt/PanelView.h"
#include "ports/TextMeasurer.h"
#include "support/Observable.h"
#include "ui/OverlayModel.h"

namespace qv {

// The dictation pill: a dark capsule centred in its 560 × 56 panel holding the wing and the words
// heard so far, a spinner with "Writing…" or "Polishing…", or a short message. A new phase eases the
// capsule to its new width and fades the new content in; new words ease the capsule and their frame
// wider (or narrower), so the pill never jumps.
class PillView final : public PanelView {
  Q_OBJECT
 public:
  static constexpr double capsuleHeight = 36;
  static constexpr double inset = 14;
  static constexpr double spacing = 8;
  static constexpr double wingUnit = 3.2;
  static constexpr double spinnerSize = 16;
  static constexpr double messageWidth = 280;
  // How long the capsule takes to follow a new phase and new live words, in milliseconds.
  static constexpr int phaseAnimationMs = 150;
  static constexpr int textAnimationMs = 120;

  // What is drawn where, in the view's coordinates.
  struct Layout {
    QRectF capsule;
    QRectF wing;         // empty when no wing is shown
    QRectF spinner;      // empty when no spinner is shown
    QRectF text;         // empty when no text is shown; the text is clipped to it
    QString shown;       // the text as drawn (cut at its head when too long)
    double opacity = 1;  // of everything inside the capsule
    QFont font;
    QColor color;
    bool wrap = false;
    bool empty = true;  // hidden: nothing at all
  };

  PillView(std::shared_ptr<OverlayModel> model, std::shared_ptr<TextMeasurer> measurer,
           QWidget* parent = nullptr);

  // Where everything comes to rest for what the model says now.
  Layout layout() const;
  // Where everything is drawn at this moment of the animations.
  Layout drawn() const;
  // The capsule easing to a new width, and the new phase's content fading in; stopped at rest.
  QVariantAnimation& widthAnimation() { return width_; }
  QVariantAnimation& contentAnimation() { return fade_; }
  // The spinner's timer is running.
  bool spinnerRunning() const { return spin_.isActive(); }
  QPainterPath outline() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  enum class Change { phase, liveText, other };
  void changed(Change change);
  void updateSpinner();
  bool spinning() const;

  std::shared_ptr<OverlayModel> model_;
  std::shared_ptr<TextMeasurer> measurer_;
  std::vector<Subscription> watch_;
  QTimer spin_;
  // The capsule's width at rest for the last change (0 while hidden), and what is added to it now.
  double restWidth_ = 0;
  double extra_ = 0;
  double opacity_ = 1;
  OverlayModel::Phase phase_ = OverlayModel::Phase::hidden();
  std::string liveText_;
  QVariantAnimation width_;
  QVariantAnimation fade_;
  int spinStep_ = 0;
  mutable QImage shadow_;
  mutable QPointF shadowAt_;
  mutable double shadowWidth_ = -1;
};

}  // namespace qv
