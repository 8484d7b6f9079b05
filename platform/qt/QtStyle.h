#pragma once

#include <QColor>
#include <QFont>
#include <QFontDatabase>

#include "ports/TextMeasurer.h"

namespace qv {

// Colours and fonts shared by the floating views, so the views and the text measurer agree.
namespace QtStyle {

// The accent of the pill, the wings and the conversation card.
inline QColor accent(double opacity = 1) {
  QColor c(158, 134, 240);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}
inline QColor white(double opacity) {
  QColor c(255, 255, 255);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}
// White at a brightness level (0 = black), with an opacity.
inline QColor grey(double level, double opacity) {
  const int v = static_cast<int>(level * 255 + 0.5);
  QColor c(v, v, v);
  c.setAlphaF(static_cast<float>(opacity));
  return c;
}
inline QColor cardGrey(double opacity) { return grey(0.08, opacity); }
inline QColor resultGreen() { return QColor::fromRgbF(0.55f, 0.9f, 0.65f); }
inline QColor errorRed() { return QColor::fromRgbF(1.0f, 0.3f, 0.3f); }

inline QFont::Weight qtWeight(TextMeasurer::Weight weight) {
  switch (weight) {
    case TextMeasurer::Weight::regular:
      return QFont::Normal;
    case TextMeasurer::Weight::medium:
      return QFont::Medium;
    case TextMeasurer::Weight::semibold:
      return QFont::DemiBold;
    case TextMeasurer::Weight::bold:
      return QFont::Bold;
  }
  return QFont::Normal;
}

// The desktop's interface font at a size in points. The views lay out in logical pixels, one per
// point, so the size is set in pixels to keep text and frames in proportion on any screen.
inline QFont font(double points, TextMeasurer::Weight weight = TextMeasurer::Weight::regular) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
  f.setPixelSize(static_cast<int>(points + 0.5));
  f.setWeight(qtWeight(weight));
  return f;
}

// The desktop's fixed-width font, for the sign-in window.
inline QFont monoFont(double points, TextMeasurer::Weight weight = TextMeasurer::Weight::regular) {
  QFont f = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPixelSize(static_cast<int>(points + 0.5));
  f.setWeight(qtWeight(weight));
  return f;
}

}  // namespace QtStyle

}  // namespace qv
