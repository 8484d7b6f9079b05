#pragma once

#include <QTextEdit>

namespace qv {

// The question box's text field: one to six lines, Return sends, Escape goes to the window.
class QuestionField final : public QTextEdit {
  Q_OBJECT
 public:
  static constexpr int maxLines = 6;

  explicit QuestionField(QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 Q_SIGNALS:
  void submitted();
  void escaped();

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fit();
};

}  // namespace qv
