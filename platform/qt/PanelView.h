#pragma once

#include <QPainterPath>
#include <QWidget>

namespace qv {

// The content of a floating panel. Without a compositor the panel cannot be see-through, so it is
// cut to the content's outline instead; the content says what that outline is and when it changes.
class PanelView : public QWidget {
  Q_OBJECT
 public:
  using QWidget::QWidget;

  // The visible shape, in the view's coordinates: the whole view unless a view says otherwise.
  virtual QPainterPath outline() const {
    QPainterPath path;
    path.addRect(QRectF(rect()));
    return path;
  }

 Q_SIGNALS:
  void outlineChanged();
};

}  // namespace qv
