#pragma once

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>
#include <vector>

namespace qv {

// The wing drawn at a fixed set of levels, or, as the thinking wing, with a wave running across its
// feathers. The wave redraws only while the widget is on screen.
class WingWidget final : public QWidget {
  Q_OBJECT
 public:
  WingWidget(double unit, bool fitted, QWidget* parent = nullptr);

  void setBands(std::vector<float> bands);
  // Band i follows 0.3 + 0.3 × sin(5t − 0.75 i): the feathers ripple while something is thought over.
  void setWaving(bool waving);
  static std::vector<float> wave(double seconds);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double unit_;
  bool fitted_;
  std::vector<float> bands_ = std::vector<float>(7, 0.0f);
  bool waving_ = false;
  QTimer frame_;
  QElapsedTimer clock_;
};

}  // namespace qv
