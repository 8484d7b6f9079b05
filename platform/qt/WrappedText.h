#pragma once

#include <QString>
#include <QWidget>

class QTextLayout;

namespace qv {

// Plain text wrapped to the width it is given, breaking inside a word when the word is wider than a
// line (a pasted link), so it never asks for more width than it has.
class WrappedText final : public QWidget {
  Q_OBJECT
 public:
  explicit WrappedText(QWidget* parent = nullptr);

  void setText(const QString& text);
  QString text() const { return text_; }

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  // Lays the text out in lines of `width`; gives the height they take.
  double lay(QTextLayout& layout, double width) const;

  QString text_;
};

}  // namespace qv
