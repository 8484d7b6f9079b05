#pragma once

#include <QMargins>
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

  // Room a view wants on each side of its outline for a shadow it draws itself; none by default. A
  // shadow needs the desktop to show through the window, so the panel grows its window by these
  // margins, and says so with `setShadowed`, only while a compositor runs.
  virtual QMargins shadowMargins() const { return {}; }
  void setShadowed(bool shadowed) {
    if (shadowed == shadowed_) return;
    shadowed_ = shadowed;
    shadowedChanged();
  }
  bool shadowed() const { return shadowed_; }
  // The margins the window has around the outline now: the shadow margins while shadowed, else none.
  QMargins activeShadowMargins() const { return shadowed_ ? shadowMargins() : QMargins(); }

 Q_SIGNALS:
  void outlineChanged();

 protected:
  // The view lays itself out and draws inside the new margins.
  virtual void shadowedChanged() {}

 private:
  bool shadowed_ = false;
};

}  // namespace qv
