#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QRectF>
#include <optional>

class QPainter;

namespace qv {

// The small line symbols the views use, drawn as vector shapes so they look the same with any icon
// theme.
enum class Symbol {
  xmark,                   // close, remove
  stopFill,                // cancel
  arrowUpCircleFill,       // send
  resizeGrip,              // the conversation card's resize grip
  docText,                 // a dropped document
  textQuote,               // dropped text or a link
  checkmarkCircleFill,     // saved; a granted permission
  circle,                  // a permission still to grant
  calendarBadgeCheckmark,  // calendar updated
  bellBadgeFill,           // reminder set
};

// Draws `symbol` filling the square centred in `box`.
void drawSymbol(QPainter& painter, Symbol symbol, const QRectF& box, const QColor& color);

// A flat button of an optional symbol and an optional title on an optional rounded background.
// Never takes the keyboard focus, so clicking it leaves the focus where it was.
class SymbolButton : public QAbstractButton {
  Q_OBJECT
 public:
  struct Look {
    std::optional<Symbol> symbol;
    double symbolSize = 10;
    QFont font;
    QColor color = Qt::white;
    QColor fill = Qt::transparent;
    double radius = 0;
    double padX = 0;
    double padY = 0;
    double spacing = 5;
  };

  SymbolButton(Look look, const QString& title = {}, QWidget* parent = nullptr);

  void setLook(Look look);
  const Look& look() const { return look_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Look look_;
};

}  // namespace qv
