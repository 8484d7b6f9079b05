#pragma once

#include <QString>
#include <QWidget>

#include "assistant/Dropped.h"

namespace qv {

// The line under a question that names the dropped content it went with: a symbol, then the
// content's title, " · " and its size. The title is cut at the end so the line never makes the row
// wider than the card.
class DroppedLine final : public QWidget {
  Q_OBJECT
 public:
  static constexpr double symbolSize = 11;
  static constexpr double spacing = 5;

  explicit DroppedLine(QWidget* parent = nullptr);

  void setDropped(const Dropped& dropped);
  // The words as drawn at the line's present width.
  QString shown() const;

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  bool named_ = false;
  QString title_;
  QString size_;
};

}  // namespace qv
