#pragma once

#include <QGuiApplication>
#include <QPointF>
#include <QRectF>
#include <QScreen>

#include "ports/Workspace.h"

namespace qv {

// The one place where the core's screen coordinates meet Qt's. The core puts the origin at the
// bottom-left corner of the primary screen with y growing upwards; Qt puts it at the top-left of the
// virtual desktop with y growing downwards. Both count in the same logical pixels (the core's
// points), so only the vertical axis flips, about the primary screen's bottom edge.
namespace QtGeometry {

// The primary screen's bottom edge and left edge in Qt's coordinates: the core's origin. Zero when
// there is no screen.
inline QPointF coreOrigin() {
  const QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return {};
  const QRect g = primary->geometry();
  return {static_cast<double>(g.x()), static_cast<double>(g.y() + g.height())};
}

inline QPointF toQt(Point p, QPointF origin) { return {origin.x() + p.x, origin.y() - p.y}; }
inline Point fromQt(QPointF p, QPointF origin) { return {p.x() - origin.x(), origin.y() - p.y()}; }

// A rectangle's bottom-left corner in the core is its bottom edge in Qt: the top edge moves up by
// the height.
inline QRectF toQt(const Rect& r, QPointF origin) {
  return {origin.x() + r.x, origin.y() - r.y - r.height, r.width, r.height};
}
inline Rect fromQt(const QRectF& r, QPointF origin) {
  return {r.x() - origin.x(), origin.y() - r.y() - r.height(), r.width(), r.height()};
}

inline QPointF toQt(Point p) { return toQt(p, coreOrigin()); }
inline Point fromQt(QPointF p) { return fromQt(p, coreOrigin()); }
inline QRectF toQt(const Rect& r) { return toQt(r, coreOrigin()); }
inline Rect fromQt(const QRectF& r) { return fromQt(r, coreOrigin()); }

}  // namespace QtGeometry

}  // namespace qv
