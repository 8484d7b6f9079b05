/*
 * Draws the dictation pill from an OverlayModel and eases it from one state to the next. layout()
 * works out from the model where things come to rest; drawn() adds the present state of the
 * animations, and both the painting and the outline use drawn(), so they agree. Model changes go
 * to changed(), which compares them with the phase, words and resting width it last saw and starts
 * the width and fade animations. Their ticks set extra_ and opacity_ and ask for a repaint.
 */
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
    // The space at a line break belongs to the line before it; trimming keeps it from shifting the
    // centred text.
    lines << text.mid(line.textStart(), line.textLength()).trimmed();
    widest = std::max(widest, line.naturalTextWidth());
    consumed = line.textStart() + line.textLength();
  }
  layout.endLayout();
  // Text is left over after the last line laid out, so that line is joined with the rest and cut
  // to fit. It then counts as full width, since its natural width was measured before the cut.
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
  // Remembered before the first change arrives, so that changed() can tell a new value from a
  // repeated one and has a width to ease from.
  phase_ = model_->phase.get();
  liveText_ = model_->liveText.get();
  const Layout rest = layout();
  restWidth_ = rest.empty ? 0 : rest.capsule.width();
  watch_.push_back(model_->phase.subscribe([this](const auto&) { changed(Change::phase); }));
  // Changes of the wing and of asking go in as Change::other: they move the resting width at once
  // and start no animation.
  watch_.push_back(model_->bands.subscribe([this](const auto&) { changed(Change::other); }));
  watch_.push_back(model_->liveText.subscribe([this](const auto&) { changed(Change::liveText); }));
  watch_.push_back(model_->asking.subscribe([this](const auto&) { changed(Change::other); }));
  spin_.setInterval(80);
  connect(&spin_, &QTimer::timeout, this, [this] {
    // Twelve steps of 80 ms make one turn in 960 ms.
    spinStep_ = (spinStep_ + 1) % 12;
    update();
  });
  // Both ease out; the width animation runs what is added to the width at rest down to nothing, so
  // the wing's own changes of width (which are not animated) go on meanwhile.
  width_.setEasingCurve(QEasingCurve::OutCubic);
  width_.setStartValue(0.0);
  width_.setEndValue(0.0);
  connect(&width_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    extra_ = value.toDouble();
    update();
    // The capsule's shape changes with its width, so the panel must hear of each tick; the fade
    // below leaves the outline alone.
    Q_EMIT outlineChanged();
  });
  fade_.setEasingCurve(QEasingCurve::OutCubic);
  fade_.setDuration(phaseAnimationMs);
  fade_.setStartValue(0.0);
  fade_.setEndValue(1.0);
  connect(&fade_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    opacity_ = value.toDouble();
    update();
  });
}

void PillView::changed(Change change) {
  // Compared before the stored copies are refreshed below. The same phase or words sent again
  // start no animation.
  const bool newPhase = change == Change::phase && model_->phase.get() != phase_;
  const bool newWords = change == Change::liveText && model_->liveText.get() != liveText_;
  phase_ = model_->phase.get();
  liveText_ = model_->liveText.get();
  const Layout rest = layout();
  const double width = rest.empty ? 0 : rest.capsule.width();
  if (width == 0 || restWidth_ == 0) {
    // Coming up or going away: the capsule is simply there at its width, or gone.
    width_.stop();
    extra_ = 0;
  } else if (newPhase || newWords) {
    // From the width drawn now, wherever a running animation has got to.
    const double from = restWidth_ + extra_ - width;
    // Going from a rest of 100 to 160, from is 100 + 0 - 160 = -60, so the first frame is still
    // 100 wide. If new words then ask for 200 while extra_ is -20, from is 160 - 20 - 200 = -60
    // and the capsule carries on from 140.
    width_.stop();
    extra_ = from;
    if (from != 0) {
      width_.setDuration(newPhase ? phaseAnimationMs : textAnimationMs);
      width_.setStartValue(from);
      width_.setEndValue(0.0);
      width_.start();
    }
  }
  restWidth_ = width;
  if (rest.empty) {
    fade_.stop();
    opacity_ = 1;
  } else if (newPhase) {
    fade_.stop();
    // Zero before the start, so no frame shows the new content at the opacity the last phase had
    // reached.
    opacity_ = 0;
    fade_.start();
  }
  updateSpinner();
  update();
  Q_EMIT outlineChanged();
}

// Reads the model and not phase_, so layout() gets an answer that matches the phase it is laying
// out.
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

// The phase may have become a spinning one while the pill was hidden, when updateSpinner() would
// not start the timer.
void PillView::showEvent(QShowEvent*) { updateSpinner(); }
void PillView::hideEvent(QHideEvent*) { spin_.stop(); }

// Adds up the content's width for the phase, centres a capsule around it in the view, then places
// wing, spinner and text from left to right. For a working phase with text 60 wide, the content is
// 16 + 8 + 60 = 84 and the capsule 84 + 28 = 112. A rectangle left unset stays empty, which tells
// drawn() and paintEvent() to skip that item.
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
        // Cut at the head, so the newest words stay in view.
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
    // twoLines joins its lines with a newline, so counting newlines gives the height to centre on
    // the capsule's middle.
    const double lines = out.wrap ? std::max<qsizetype>(1, out.shown.count(QLatin1Char('\n')) + 1) : 1;
    const double h = QFontMetricsF(out.font).lineSpacing() * lines;
    out.text = QRectF(x, midY - h / 2, textWidth, h);
  }
  return out;
}

PillView::Layout PillView::drawn() const {
  Layout out = layout();
  if (out.empty) return out;
  out.opacity = opacity_;
  if (extra_ == 0) return out;
  // The text's frame takes up the difference, as the capsule around it: the items before it move
  // with the capsule's left end and the newest words come into view at the right as it widens.
  // Without text the content stays centred in the capsule.
  const double extra = out.text.isEmpty() ? extra_ : std::max(extra_, -out.text.width());
  // With text 100 wide and extra_ at -60, the capsule loses 30 at each end, the items move right
  // by 30 and the text's frame is 40 wide, which keeps the inset at both ends. The bound above
  // stops the frame's width at zero when extra_ asks for more than the text has.
  out.capsule.adjust(-extra / 2, 0, extra / 2, 0);
  const double shift = out.text.isEmpty() ? 0 : -extra / 2;
  for (QRectF* r : {&out.wing, &out.spinner, &out.text}) {
    if (!r->isEmpty()) r->translate(shift, 0);
  }
  if (!out.text.isEmpty()) out.text.setWidth(out.text.width() + extra);
  return out;
}

QPainterPath PillView::outline() const {
  QPainterPath path;
  const Layout l = drawn();
  if (!l.empty) path.addRoundedRect(l.capsule, capsuleHeight / 2, capsuleHeight / 2);
  return path;
}

void PillView::paintEvent(QPaintEvent*) {
  const Layout l = drawn();
  if (l.empty) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const double radius = capsuleHeight / 2;
  // The shadow image is kept between paints and made again when the capsule's width differs from
  // the last one drawn, as it does during the width animation. The starting value of -1 makes the
  // first paint build it.
  if (shadowWidth_ != l.capsule.width()) {
    QPainterPath shape;
    shape.addRoundedRect(l.capsule.translated(0, 2), radius, radius);
    shadow_ = WingPainter::shadow(shape, QColor(0, 0, 0, static_cast<int>(0.35 * 255)), 8, &shadowAt_);
    shadowWidth_ = l.capsule.width();
  }
  p.drawImage(shadowAt_, shadow_);
  p.setPen(QPen(QtStyle::accent(0.45), 1));
  p.setBrush(QtStyle::grey(0.08, 0.94));
  // Moved in by half the pen's width, so the border lies inside the capsule's edge and not across
  // it.
  p.drawRoundedRect(l.capsule.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
  // Set after the shadow and the capsule are drawn, so only the content fades in.
  p.setOpacity(l.opacity);
  if (!l.wing.isEmpty()) WingPainter::paint(p, l.wing, model_->bands.get(), wingUnit, true);
  if (!l.spinner.isEmpty()) {
    // Twelve spokes, the newest brightest, turning one step per tick.
    const QPointF c = l.spinner.center();
    for (int i = 0; i < 12; ++i) {
      const double angle = i * std::numbers::pi / 6;
      // Adding 12 keeps the remainder from going negative. At step 3, spoke 3 has age 0 and full
      // strength, spoke 2 has age 1 and 0.93, and spoke 4, just ahead, has age 11 and 0.23.
      const int age = (spinStep_ - i + 12) % 12;
      p.setPen(QPen(QtStyle::accent(1.0 - age * 0.07), 1.8, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(c + QPointF(std::sin(angle), -std::cos(angle)) * 3.5,
                 c + QPointF(std::sin(angle), -std::cos(angle)) * 7.0);
    }
  }
  if (!l.text.isEmpty()) {
    p.setFont(l.font);
    p.setPen(l.color);
    // While the frame is narrower than its words, the newest of them come into view as it widens.
    if (extra_ < 0) p.setClipRect(l.text.adjusted(0, -l.text.height(), 0, l.text.height()));
    // No wrap flag is passed: a message breaks at the newline twoLines put in and is not wrapped a
    // second time.
    p.drawText(l.text, (l.wrap ? Qt::AlignHCenter : Qt::AlignLeft) | Qt::AlignVCenter, l.shown);
  }
}

}  // namespace qv
