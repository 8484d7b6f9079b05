#pragma once

#include <QPointF>
#include <QRectF>

#include "platform/Workspace.h"

namespace qv::ScreenCoordinates {

// The one place where Qt's desktop coordinates (origin at the top-left of the virtual desktop, y
// down) meet the core's (origin at the bottom-left of the primary screen, y up). `primary` is the
// primary screen's geometry in Qt's coordinates.
inline Rect toCore(const QRectF& r, const QRectF& primary) {
  return Rect{r.x() - primary.x(), primary.y() + primary.height() - (r.y() + r.height()), r.width(),
              r.height()};
}
inline QRectF toQt(const Rect& r, const QRectF& primary) {
  return QRectF(r.x + primary.x(), primary.y() + primary.height() - (r.y + r.height), r.width, r.height);
}
inline Point toCore(const QPointF& p, const QRectF& primary) {
  return Point{p.x() - primary.x(), primary.y() + primary.height() - p.y()};
}
inline QPointF toQt(const Point& p, const QRectF& primary) {
  return QPointF(p.x + primary.x(), primary.y() + primary.height() - p.y);
}

// The primary screen's geometry now; an empty rectangle without any screen.
QRectF primaryGeometry();

}  // namespace qv::ScreenCoordinates
