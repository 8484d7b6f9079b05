#include "platform/qt/PillView.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <cmath>
#include <numbers>

#include "audio/Wing.h"
#include "platform/qt/QtStyle.h"
#include "platform/qt/WingPainter.h"

namespace qv {

namespace {

using Weight = TextMeasurer::Weight;

QString qstring(const std::string& s) { return QString::fromStdString(s); }

// The message is at most two lines within `width`; a longer one ends in an ellipsis.
QString twoLines(const QString& text, const QFont& font, double width, double* usedWidth) {
  QTextLayout layout(text, font);
  QTextOption option(Qt::AlignHCenter);
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  QStringList lines;
  double widest = 0;
  int consumed = 0;
  for (int i = 0; i < 2; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
    widest = std::max(widest, line.naturalTextWidth());
    consumed = line.textStart() + line.textLength();
  }
  layout.endLayout();
  if (consumed < text.size() && !lines.isEmpty()) {
    const QFontMetricsF metrics(font);
    lines.back() = metrics.elidedText(lines.back() + text.mid(consumed), Qt::ElideRight, width);
    widest = width;
  }
  *usedWidth = std::ceil(widest);
  return lines.join(QLatin1Char('\n'));
}

}  // namespace

PillView::PillView(std::shared_ptr<OverlayModel> model, std::shared_ptr<TextMeasurer> measurer,
                   QWidget* parent)
    : PanelView(parent), model_(std::move(model)), measurer_(std::move(measurer)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  auto refresh = [this](const auto&) { changed(); };
  watch_.push_back(model_->phase.subscribe(refresh));
  watch_.push_back(model_->bands.subscribe(refresh));
  watch_.push_back(model_->liveText.subscribe(refresh));
  watch_.push_back(model_->asking.subscribe(refresh));
  spin_.setInterval(80);
  connect(&spin_, &QTimer::timeout, this, [this] {
    spinStep_ = (spinStep_ + 1) % 12;
    update();
  });
}

void PillView::changed() {
  updateSpinner();
  update();
  Q_EMIT outlineChanged();
}

bool PillView::spinning() const {
  const auto kind = model_->phase->kind();
  return kind == OverlayModel::Phase::Kind::working || kind == OverlayModel::Phase::Kind::polishing;
}

// The spinner's timer runs only while it is on screen: a hidden pill never wakes the program.
void PillView::updateSpinner() {
  if (spinning() && isVisible()) {
    if (!spin_.isActive()) spin_.start();
  } else {
    spin_.stop();
  }
}

void PillView::showEvent(QShowEvent*) { updateSpinner(); }
void PillView::hideEvent(QHideEvent*) { spin_.stop(); }

PillView::Layout PillView::layout() const {
  using Kind = OverlayModel::Phase::Kind;
  Layout out;
  const OverlayModel::Phase& phase = model_->phase.get();
  double content = 0;
  double textWidth = 0;
  double wingWidth = 0;
  switch (phase.kind()) {
    case Kind::hidden:
      return out;
    case Kind::listening:
    case Kind::handsFree: {
      wingWidth = WingPainter::size(model_->bands.get(), wingUnit, true).width();
      content = wingWidth;
      const std::string& live = model_->liveText.get();
      if (!live.empty()) {
        out.font = QtStyle::font(liveTextPointSize);
        out.color = QtStyle::white(0.92);
        textWidth = liveTextWidth(*measurer_, live);
        out.shown = QFontMetricsF(out.font).elidedText(qstring(live), Qt::ElideLeft, textWidth);
      } else if (model_->asking.get()) {
        out.font = QtStyle::font(13);
        out.color = QtStyle::white(0.55);
        out.shown = QStringLiteral("Ask quorVane\u2026");
        textWidth = std::ceil(measurer_->width(out.shown.toStdString(), 13, Weight::regular)) + 2;
      }
      if (textWidth > 0) content += spacing + textWidth;
      break;
    }
    case Kind::working:
    case Kind::polishing:
      out.font = QtStyle::font(12, Weight::medium);
      out.color = QtStyle::white(0.85);
      out.shown =
          phase.kind() == Kind::working ? QStringLiteral("Writing\u2026") : QStringLiteral("Polishing\u2026");
      textWidth = std::ceil(measurer_->width(out.shown.toStdString(), 12, Weight::medium)) + 2;
      content = spinnerSize + spacing + textWidth;
      break;
    case Kind::message:
      out.font = QtStyle::font(12, Weight::medium);
      out.color = QtStyle::white(0.9);
      out.wrap = true;
      out.shown = twoLines(qstring(phase.text()), out.font, messageWidth, &textWidth);
      content = textWidth;
      break;
  }
  out.empty = false;
  const double width = content + 2 * inset;
  out.capsule = QRectF((this->width() - width) / 2, (height() - capsuleHeight) / 2, width, capsuleHeight);
  double x = out.capsule.x() + inset;
  const double midY = out.capsule.center().y();
  if (wingWidth > 0) {
    out.wing = QRectF(x, midY - wingUnit * Wing::feathers / 2, wingWidth, wingUnit * Wing::feathers);
    x += wingWidth + spacing;
  }
  if (spinning()) {
    out.spinner = QRectF(x, midY - spinnerSize / 2, spinnerSize, spinnerSize);
    x += spinnerSize + spacing;
  }
  if (textWidth > 0) {
    const double lines = out.wrap ? std::max<qsizetype>(1, out.shown.count(QLatin1Char('\n')) + 1) : 1;
    const double h = QFontMetricsF(out.font).lineSpacing() * lines;
    out.text = QRectF(x, midY - h / 2, textWidth, h);
  }
  return out;
}

QPainterPath PillView::outline() const {
  QPainterPath path;
  const Layout l = layout();
  if (!l.empty) path.addRoundedRect(l.capsule, capsuleHeight / 2, capsuleHeight / 2);
  return path;
}

void PillView::paintEvent(QPaintEvent*) {
  const Layout l = layout();
  if (l.empty) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = capsuleHeight / 2;
  if (shadowWidth_ != l.capsule.width()) {
    QPainterPath shape;
    shape.addRoundedRect(l.capsule.translated(0, 2), radius, radius);
    shadow_ = WingPainter::shadow(shape, QColor(0, 0, 0, static_cast<int>(0.35 * 255)), 8, &shadowAt_);
    shadowWidth_ = l.capsule.width();
  }
  p.drawImage(shadowAt_, shadow_);
  p.setPen(QPen(QtStyle::accent(0.45), 1));
  p.setBrush(QtStyle::grey(0.08, 0.94));
  p.drawRoundedRect(l.capsule.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
  if (!l.wing.isEmpty()) WingPainter::paint(p, l.wing, model_->bands.get(), wingUnit, true);
  if (!l.spinner.isEmpty()) {
    // Twelve spokes, the newest brightest, turning one step per tick.
    const QPointF c = l.spinner.center();
    for (int i = 0; i < 12; ++i) {
      const double angle = i * std::numbers::pi / 6;
      const int age = (spinStep_ - i + 12) % 12;
      p.setPen(QPen(QtStyle::accent(1.0 - age * 0.07), 1.8, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(c + QPointF(std::sin(angle), -std::cos(angle)) * 3.5,
                 c + QPointF(std::sin(angle), -std::cos(angle)) * 7.0);
    }
  }
  if (!l.text.isEmpty()) {
    p.setFont(l.font);
    p.setPen(l.color);
    p.drawText(l.text, (l.wrap ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter, l.shown);
  }
}

}  // namespace qv
