#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QRectF>
#include <span>

class QPainter;

namespace qv {

// Draws the emblem: seven feathers, one per level band, with the accent's glow around them. Shared
// by every view that shows the wing (the pill, the caret wing, the drop wing, the conversation's
// question box and thinking labels, the sign-in heading).
namespace WingPainter {

// The space the drawing takes: `unit` × (right edge − left edge) wide and 7 units high.
QSizeF size(std::span<const float> bands, double unit, bool fitted);
// Draws the wing centred in `space`.
void paint(QPainter& painter, const QRectF& space, std::span<const float> bands, double unit, bool fitted);

// A soft shadow of `shape`: the shape filled with `color` and blurred over `radius` pixels, as an
// image to draw at `*topLeft`. Views that redraw often should keep the result.
QImage shadow(const QPainterPath& shape, const QColor& color, double radius, QPointF* topLeft);

}  // namespace WingPainter

}  // namespace qv
