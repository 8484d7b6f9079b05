#pragma once

#include <QElapsedTimer>
#include <QString>
#include <QTimer>
#include <QWidget>

namespace qv {

class WingWidget;

// A thinking wing and a status line that turns into "Still working on it" after 6 seconds and into
// "Almost there" after 15, followed by zero to three dots that cycle every 0.4 seconds.
class ThinkingLabel final : public QWidget {
  Q_OBJECT
 public:
  static constexpr double dotsWidth = 14;

  ThinkingLabel(double unit, QWidget* parent = nullptr);

  // A new text restarts the clock.
  void setText(const QString& text);
  // What the label says `elapsed` seconds after its text was set, without the dots.
  static QString textAt(const QString& text, double elapsed);
  // The dots at `elapsed` seconds: 0 to 3.
  static int dotsAt(double elapsed);
  // The words as drawn now, dots included.
  QString shown() const;

  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  double elapsed() const;

  WingWidget* wing_;
  QString text_;
  QElapsedTimer began_;
  QTimer tick_;
};

}  // namespace qv
