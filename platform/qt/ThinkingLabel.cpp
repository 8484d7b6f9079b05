/*
 * Shows a wing beside a status line whose words and dots are computed from the time elapsed. The
 * timer only asks for repaints; the text comes from the clock at each paint, so late or missed
 * ticks cause no drift. Showing the label or giving it a new text restarts the clock, and hiding
 * it stops the timer.
 */
#include "platform/qt/ThinkingLabel.h"

#include <QFontMetricsF>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "platform/qt/QtStyle.h"
#include "platform/qt/WingWidget.h"

namespace qv {

namespace {

using Weight = TextMeasurer::Weight;

}  // namespace

ThinkingLabel::ThinkingLabel(double unit, QWidget* parent)
    : QWidget(parent), wing_(new WingWidget(unit, false, this)) {
  wing_->setWaving(true);
  setFont(QtStyle::font(13, Weight::medium));
  // Half the 0.4 seconds a dot count lasts, so a change appears about 0.2 seconds late at most.
  tick_.setInterval(200);
  connect(&tick_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  // Started here so that shown() has a valid clock even before the label is first visible.
  began_.start();
}

void ThinkingLabel::setText(const QString& text) {
  // Callers may set the same status repeatedly; without this check each call would put the clock
  // back to zero.
  if (text == text_) return;
  text_ = text;
  began_.restart();
  updateGeometry();
  update();
}

QString ThinkingLabel::textAt(const QString& text, double elapsed) {
  if (elapsed < 6) return text;
  if (elapsed < 15) return QStringLiteral("Still working on it");
  return QStringLiteral("Almost there");
}

// At 1.3 seconds 1.3 / 0.4 = 3.25 gives three dots; at 1.7 the quotient 4.25 becomes 4 and wraps
// to none.
int ThinkingLabel::dotsAt(double elapsed) { return static_cast<int>(std::floor(elapsed / 0.4)) % 4; }

double ThinkingLabel::elapsed() const { return began_.elapsed() / 1000.0; }

QString ThinkingLabel::shown() const {
  const double e = elapsed();
  return textAt(text_, e) + QString(dotsAt(e), QLatin1Char('.'));
}

// Reserves room for the widest of the three phrases and for the dots, so the label keeps its size
// as time passes.
QSize ThinkingLabel::sizeHint() const {
  const QFontMetricsF m(font());
  double words = 0;
  for (const QString& t : {text_, QStringLiteral("Still working on it"), QStringLiteral("Almost there")})
    words = std::max(words, m.horizontalAdvance(t));
  const QSize wing = wing_->sizeHint();
  return {static_cast<int>(wing.width() + 8 + std::ceil(words) + dotsWidth),
          std::max(wing.height(), static_cast<int>(std::ceil(m.height())))};
}

void ThinkingLabel::paintEvent(QPaintEvent*) {
  const QSize wing = wing_->sizeHint();
  wing_->setGeometry(0, (height() - wing.height()) / 2, wing.width(), wing.height());
  QPainter p(this);
  p.setFont(font());
  p.setPen(QtStyle::white(0.8));
  const double e = elapsed();
  const QString words = textAt(text_, e);
  const double x = wing.width() + 8;
  const double w = QFontMetricsF(font()).horizontalAdvance(words);
  p.drawText(QRectF(x, 0, w + 1, height()), Qt::AlignLeft | Qt::AlignVCenter, words);
  // The dots get their own rectangle after the words, so their changing number never shifts the
  // text.
  p.drawText(QRectF(x + w, 0, dotsWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
             QString(dotsAt(e), QLatin1Char('.')));
}

void ThinkingLabel::showEvent(QShowEvent*) {
  began_.restart();
  tick_.start();
}

void ThinkingLabel::hideEvent(QHideEvent*) { tick_.stop(); }

}  // namespace qv
