/*
 * Draws the wing as coloured rectangles over a blurred glow of the same outline. paint takes the
 * bars from Wing::bars, scales and centres them with the help of size, and collects them twice: as
 * one path for the glow and as separate fills. shadow draws a path into a padded image and softens
 * it with repeated boxBlur passes.
 */
#include "platform/qt/WingPainter.h"

#include <QPainter>
#include <algorithm>
#include <cmath>
#include <vector>

#include "audio/Wing.h"
#include "platform/qt/QtStyle.h"

namespace qv {

namespace WingPainter {

namespace {

// One pass of a box blur over the alpha of a premultiplied image, along rows or columns. Three
// passes come close to a Gaussian at a fraction of the cost.
void boxBlur(QImage& image, int radius, bool horizontal) {
  const int w = image.width();
  const int h = image.height();
  const int lines = horizontal ? h : w;
  const int length = horizontal ? w : h;
  std::vector<uint32_t> line(static_cast<size_t>(length));
  const int window = 2 * radius + 1;
  for (int l = 0; l < lines; ++l) {
    auto at = [&](int i) -> uint32_t* {
      return horizontal ? reinterpret_cast<uint32_t*>(image.scanLine(l)) + i
                        : reinterpret_cast<uint32_t*>(image.scanLine(i)) + l;
    };
    // The line is copied first, because results overwrite the image while later windows still need
    // the old values.
    for (int i = 0; i < length; ++i) line[static_cast<size_t>(i)] = *at(i);
    int sum[4] = {0, 0, 0, 0};
    auto add = [&](int i, int sign) {
      // Pixels past the ends add nothing, yet the sum is still divided by the full window, so
      // colour fades towards the image's edge.
      if (i < 0 || i >= length) return;
      const uint32_t p = line[static_cast<size_t>(i)];
      for (int c = 0; c < 4; ++c) sum[c] += sign * static_cast<int>((p >> (8 * c)) & 0xff);
    };
    for (int i = -radius; i <= radius; ++i) add(i, 1);
    for (int i = 0; i < length; ++i) {
      uint32_t p = 0;
      for (int c = 0; c < 4; ++c) p |= static_cast<uint32_t>(sum[c] / window) << (8 * c);
      *at(i) = p;
      // The window slides by one: the pixel leaving is subtracted and the one entering added, so
      // the work per pixel does not grow with the radius.
      add(i - radius, -1);
      add(i + radius + 1, 1);
    }
  }
}

}  // namespace

QSizeF size(std::span<const float> bands, double unit, bool fitted) {
  return {unit * (WingView::rightEdge - WingView::leftEdge(bands, fitted)), unit * Wing::feathers};
}

QImage shadow(const QPainterPath& shape, const QColor& color, double radius, QPointF* topLeft) {
  const int margin = static_cast<int>(std::ceil(radius)) + 1;
  const QRectF bounds = shape.boundingRect();
  // The origin is rounded down to whole pixels; the shape keeps its fractional offset inside the
  // image.
  const QPointF origin(std::floor(bounds.x()) - margin, std::floor(bounds.y()) - margin);
  QImage image(static_cast<int>(std::ceil(bounds.width())) + 2 * margin + 1,
               static_cast<int>(std::ceil(bounds.height())) + 2 * margin + 1,
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  {
    // The inner block ends the painter before boxBlur writes to the pixels directly.
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(-origin);
    p.fillPath(shape, color);
  }
  // A radius of 4 gives passes of radius 2, a window of 5 pixels. The minimum of 1 keeps a tiny
  // radius from giving no blur.
  const int pass = std::max(1, static_cast<int>(std::lround(radius / 2)));
  for (int i = 0; i < 3; ++i) {
    boxBlur(image, pass, true);
    boxBlur(image, pass, false);
  }
  if (topLeft) *topLeft = origin;
  return image;
}

void paint(QPainter& painter, const QRectF& space, std::span<const float> bands, double unit, bool fitted) {
  const double left = WingView::leftEdge(bands, fitted);
  const QSizeF drawn = size(bands, unit, fitted);
  const QPointF origin(space.x() + (space.width() - drawn.width()) / 2,
                       space.y() + (space.height() - drawn.height()) / 2);
  QPainterPath feathers;
  std::vector<std::pair<QRectF, QColor>> fills;
  for (const Wing::Bar& bar : Wing::bars(bands)) {
    const QRectF r(origin.x() + unit * (bar.x - left), origin.y() + unit * bar.y, unit * bar.width,
                   unit * bar.height);
    feathers.addRect(r);
    // A band of 0 gives the colour (150, 125, 255) and a band of 1 gives (240, 225, 255), so
    // higher levels are paler.
    fills.emplace_back(r, QColor::fromRgbF(static_cast<float>((150 + 90 * bar.band) / 255),
                                           static_cast<float>((125 + 100 * bar.band) / 255), 1.0f));
  }
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  QPointF at;
  // The glow goes down first so that the feathers cover its middle.
  const QImage glow = shadow(feathers, QtStyle::accent(0.7), 4, &at);
  painter.drawImage(at, glow);
  for (const auto& [r, c] : fills) painter.fillRect(r, c);
  painter.restore();
}

}  // namespace WingPainter

}  // namespace qv
