#include "platform/qt/ConversationView.h"

#include <QAbstractTextDocumentLayout>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPropertyAnimation>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <array>
#include <cmath>

#include "audio/Wing.h"
#include "insertion/Inserter.h"
#include "platform/qt/QtStyle.h"
#include "platform/qt/WingPainter.h"
#include "support/Text.h"

namespace qv {

namespace {

using Weight = TextMeasurer::Weight;

QString qstring(const std::string& s) { return QString::fromStdString(s); }

std::string withoutBold(std::string text) {
  for (size_t at = text.find("**"); at != std::string::npos; at = text.find("**", at)) text.erase(at, 2);
  return text;
}

void setTextColor(QWidget* w, const QColor& color) {
  QPalette p = w->palette();
  p.setColor(QPalette::WindowText, color);
  p.setColor(QPalette::Text, color);
  w->setPalette(p);
}

QLabel* label(const QFont& font, const QColor& color, QWidget* parent) {
  auto* l = new QLabel(parent);
  l->setFont(font);
  setTextColor(l, color);
  return l;
}

// Markdown joins the lines of a paragraph; the answer keeps its line breaks as written, so a single
// break becomes a hard one.
QString keepLineBreaks(const QString& text) {
  static const QRegularExpression single(QStringLiteral("(?<!\\n)\\n(?!\\n)"));
  QString out = text;
  out.replace(single, QStringLiteral("  \n"));
  return out;
}

// The card draws its own background: the widgets inside paint none.
void clearBackground(QWidget* w) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, Qt::transparent);
  p.setColor(QPalette::Base, Qt::transparent);
  w->setPalette(p);
  w->setAutoFillBackground(false);
}

// Draws `w` and what is in it at `opacity`; fully opaque widgets paint directly, without an effect.
void setOpacity(QWidget* w, double opacity) {
  if (opacity >= 1) {
    if (w->graphicsEffect()) w->setGraphicsEffect(nullptr);
    return;
  }
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(w->graphicsEffect());
  if (!effect) {
    effect = new QGraphicsOpacityEffect(w);
    w->setGraphicsEffect(effect);
  }
  effect->setOpacity(std::max(0.0, opacity));
}

QVariantAnimation* easeOut(const QString& name, int milliseconds, QObject* parent) {
  auto* animation = new QVariantAnimation(parent);
  animation->setObjectName(name);
  animation->setDuration(milliseconds);
  animation->setEasingCurve(QEasingCurve::OutCubic);
  return animation;
}

SymbolButton::Look iconOnly(Symbol symbol, double size, const QColor& color) {
  SymbolButton::Look look;
  look.symbol = symbol;
  look.symbolSize = size;
  look.color = color;
  return look;
}

}  // namespace

// --- WingWidget

WingWidget::WingWidget(double unit, bool fitted, QWidget* parent)
    : QWidget(parent), unit_(unit), fitted_(fitted) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  frame_.setInterval(16);
  connect(&frame_, &QTimer::timeout, this, [this] {
    bands_ = wave(clock_.elapsed() / 1000.0);
    update();
  });
  clock_.start();
}

void WingWidget::setBands(std::vector<float> bands) {
  const bool resized = WingPainter::size(bands, unit_, fitted_) != WingPainter::size(bands_, unit_, fitted_);
  bands_ = std::move(bands);
  if (resized) updateGeometry();
  update();
}

void WingWidget::setWaving(bool waving) {
  waving_ = waving;
  if (waving_ && isVisible()) frame_.start();
  if (!waving_) frame_.stop();
}

std::vector<float> WingWidget::wave(double seconds) {
  std::vector<float> bands(Wing::feathers);
  for (int i = 0; i < Wing::feathers; ++i)
    bands[static_cast<size_t>(i)] = static_cast<float>(0.3 + 0.3 * std::sin(5 * seconds - 0.75 * i));
  return bands;
}

QSize WingWidget::sizeHint() const {
  const QSizeF s = WingPainter::size(bands_, unit_, fitted_);
  return {static_cast<int>(std::ceil(s.width())), static_cast<int>(std::ceil(s.height()))};
}

void WingWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  WingPainter::paint(p, QRectF(rect()), bands_, unit_, fitted_);
}

void WingWidget::showEvent(QShowEvent*) {
  if (waving_) frame_.start();
}

void WingWidget::hideEvent(QHideEvent*) { frame_.stop(); }

// --- ThinkingLabel

ThinkingLabel::ThinkingLabel(double unit, QWidget* parent)
    : QWidget(parent), wing_(new WingWidget(unit, false, this)) {
  wing_->setWaving(true);
  setFont(QtStyle::font(13, Weight::medium));
  tick_.setInterval(200);
  connect(&tick_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
  began_.start();
}

void ThinkingLabel::setText(const QString& text) {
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

int ThinkingLabel::dotsAt(double elapsed) { return static_cast<int>(std::floor(elapsed / 0.4)) % 4; }

double ThinkingLabel::elapsed() const { return began_.elapsed() / 1000.0; }

QString ThinkingLabel::shown() const {
  const double e = elapsed();
  return textAt(text_, e) + QString(dotsAt(e), QLatin1Char('.'));
}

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
  p.drawText(QRectF(x + w, 0, dotsWidth, height()), Qt::AlignLeft | Qt::AlignVCenter,
             QString(dotsAt(e), QLatin1Char('.')));
}

void ThinkingLabel::showEvent(QShowEvent*) {
  began_.restart();
  tick_.start();
}

void ThinkingLabel::hideEvent(QHideEvent*) { tick_.stop(); }

// --- TypingText

TypingText::TypingText(QWidget* parent) : QTextBrowser(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFocusPolicy(Qt::NoFocus);
  // A link never loads anything into the answer; the few kinds that may be opened go to the
  // desktop.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  connect(this, &QTextBrowser::anchorClicked, this, [this](const QUrl& link) {
    if (auto url = openable(link)) onOpenLink(*url);
  });
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
  clearBackground(this);
  clearBackground(viewport());
  setFont(QtStyle::font(ConversationWindow::answerPointSize));
  document()->setDocumentMargin(0);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  timer_.setInterval(static_cast<int>(std::lround(tickSeconds * 1000)));
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &TypingText::tick);
}

std::optional<QUrl> TypingText::openable(const QUrl& link) {
  if (!link.isValid()) return std::nullopt;
  const QString scheme = link.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    if (link.host().isEmpty()) return std::nullopt;
    return link;
  }
  if (scheme != QLatin1String("mailto")) return std::nullopt;
  // Some mail programs attach a named local file; an answer must not be able to send one off.
  static const QStringList allowed = {QStringLiteral("to"), QStringLiteral("cc"), QStringLiteral("bcc"),
                                      QStringLiteral("subject"), QStringLiteral("body")};
  QStringList kept;
  for (const QString& pair : link.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const QString key = QUrl::fromPercentEncoding(pair.section(QLatin1Char('='), 0, 0).toUtf8()).toLower();
    if (allowed.contains(key)) kept.push_back(pair);
  }
  QUrl mail = link;
  mail.setQuery(kept.isEmpty() ? QString() : kept.join(QLatin1Char('&')), QUrl::StrictMode);
  return mail;
}

int TypingText::step(int total) { return total < 600 ? 4 : total / 150; }

void TypingText::setContent(const std::string& text, bool failed, bool animate) {
  const bool changed = !started_ || text != text_ || failed != failed_;
  text_ = text;
  failed_ = failed;
  animate_ = animate;
  started_ = true;
  QPalette p = palette();
  p.setColor(QPalette::Text, failed_ ? QtStyle::errorRed() : QtStyle::white(0.92));
  p.setColor(QPalette::Link, QtStyle::accent());
  setPalette(p);
  if (changed) type();
}

void TypingText::type() {
  timer_.stop();
  QTextDocument full;
  full.setMarkdown(keepLineBreaks(qstring(text_)), QTextDocument::MarkdownDialectGitHub);
  total_ = std::max(0, full.characterCount() - 1);
  if (animate_ && count_ < total_) {
    render();
    timer_.start();
  } else {
    count_ = total_;
    render();
    onShown(count_);
  }
}

void TypingText::tick() {
  count_ = std::min(count_ + step(total_), total_);
  render();
  onShown(count_);
  if (count_ >= total_) timer_.stop();
}

void TypingText::render() {
  document()->setMarkdown(keepLineBreaks(qstring(text_)), QTextDocument::MarkdownDialectGitHub);
  // The importer colours links for a light background; on the dark card they take the accent.
  for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.charFormat().isAnchor()) continue;
      QTextCursor cursor(document());
      cursor.setPosition(fragment.position());
      cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
      QTextCharFormat format;
      format.setForeground(QtStyle::accent());
      cursor.mergeCharFormat(format);
    }
  }
  if (count_ < total_) {
    QTextCursor cursor(document());
    cursor.setPosition(count_);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
  }
  fitHeight();
}

void TypingText::fitHeight() {
  document()->setTextWidth(viewport()->width() > 0 ? viewport()->width() : ConversationWindow::measureWidth);
  const int h = static_cast<int>(std::ceil(document()->size().height()));
  if (h != height()) setFixedHeight(std::max(h, 1));
}

QSize TypingText::sizeHint() const { return {static_cast<int>(ConversationWindow::measureWidth), height()}; }

void TypingText::resizeEvent(QResizeEvent* event) {
  QTextBrowser::resizeEvent(event);
  fitHeight();
}

void TypingText::hideEvent(QHideEvent* event) {
  QTextBrowser::hideEvent(event);
  timer_.stop();
}

void TypingText::showEvent(QShowEvent* event) {
  QTextBrowser::showEvent(event);
  if (animate_ && count_ < total_) timer_.start();
}

// --- WrappedText

WrappedText::WrappedText(QWidget* parent) : QWidget(parent) {
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

void WrappedText::setText(const QString& text) {
  if (text == text_) return;
  text_ = text;
  updateGeometry();
  update();
}

double WrappedText::lay(QTextLayout& layout, double width) const {
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.setFont(font());
  layout.beginLayout();
  double y = 0;
  for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
    line.setLineWidth(std::max(width, 1.0));
    line.setPosition(QPointF(0, y));
    y += line.height();
  }
  layout.endLayout();
  return y;
}

int WrappedText::heightForWidth(int width) const {
  QTextLayout layout(text_);
  return static_cast<int>(std::ceil(std::max(lay(layout, width), QFontMetricsF(font()).height())));
}

QSize WrappedText::sizeHint() const {
  // As wide as the longest line unwrapped, never wider than a measured answer line.
  const QFontMetricsF m(font());
  double widest = 0;
  for (const QString& line : text_.split(QLatin1Char('\n')))
    widest = std::max(widest, m.horizontalAdvance(line));
  const int width = static_cast<int>(std::ceil(std::min(widest, ConversationWindow::measureWidth)));
  return {width, heightForWidth(width)};
}

QSize WrappedText::minimumSizeHint() const {
  return {1, static_cast<int>(std::ceil(QFontMetricsF(font()).height()))};
}

void WrappedText::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setPen(palette().color(QPalette::WindowText));
  QTextLayout layout(text_);
  lay(layout, width());
  layout.draw(&p, QPointF(0, 0));
}

// --- DroppedLine

DroppedLine::DroppedLine(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setFont(QtStyle::font(11));
  // As wide as the words when there is room; narrower, down to a cut title, when there is not.
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

void DroppedLine::setDropped(const Dropped& dropped) {
  const bool named = dropped.name.has_value();
  const QString title = qstring(dropped.title());
  const QString size = QStringLiteral(" \u00B7 ") + qstring(dropped.size());
  if (named == named_ && title == title_ && size == size_) return;
  named_ = named;
  title_ = title;
  size_ = size;
  updateGeometry();
  update();
}

QString DroppedLine::shown() const {
  const QFontMetricsF m(font());
  const double room = width() - symbolSize - spacing;
  const double sizeWidth = m.horizontalAdvance(size_);
  // The size stays whole while any of the title fits beside it; past that the whole line is cut.
  if (m.horizontalAdvance(QStringLiteral("\u2026")) + sizeWidth <= room)
    return m.elidedText(title_, Qt::ElideRight, room - sizeWidth) + size_;
  return m.elidedText(title_ + size_, Qt::ElideRight, std::max(0.0, room));
}

QSize DroppedLine::sizeHint() const {
  const QFontMetricsF m(font());
  const double words = m.horizontalAdvance(title_ + size_);
  return {static_cast<int>(std::ceil(symbolSize + spacing + words)),
          static_cast<int>(std::ceil(std::max(symbolSize, m.height())))};
}

QSize DroppedLine::minimumSizeHint() const {
  const QFontMetricsF m(font());
  return {static_cast<int>(std::ceil(symbolSize + spacing + m.horizontalAdvance(QStringLiteral("\u2026")))),
          sizeHint().height()};
}

void DroppedLine::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor ink = QtStyle::accent(0.9);
  const QRectF all = QRectF(rect());
  drawSymbol(p, named_ ? Symbol::docText : Symbol::textQuote,
             QRectF(0, all.center().y() - symbolSize / 2, symbolSize, symbolSize), ink);
  p.setFont(font());
  p.setPen(ink);
  const double x = symbolSize + spacing;
  p.drawText(QRectF(x, 0, all.width() - x, all.height()), Qt::AlignLeft | Qt::AlignVCenter, shown());
}

// --- TurnRow

TurnRow::TurnRow(bool animate, std::shared_ptr<Pasteboard> pasteboard, QWidget* parent)
    : QWidget(parent), animate_(animate), pasteboard_(std::move(pasteboard)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  question_ = new WrappedText(this);
  question_->setFont(QtStyle::font(12));
  setTextColor(question_, QtStyle::white(0.5));
  column->addWidget(question_);

  dropped_ = new DroppedLine(this);
  column->addWidget(dropped_, 0, Qt::AlignLeft);

  SymbolButton::Look badge;
  badge.symbolSize = 11;
  badge.font = QtStyle::font(11, Weight::semibold);
  badge.color = QtStyle::resultGreen();
  badge_ = new SymbolButton(badge, {}, this);
  badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
  column->addWidget(badge_, 0, Qt::AlignLeft);

  answer_ = new TypingText(this);
  answer_->onShown = [this](int count) { onShown(count); };
  answer_->onOpenLink = [this](const QUrl& url) { onOpenLink(url); };
  column->addWidget(answer_);

  SymbolButton::Look copy;
  copy.font = QtStyle::font(11, Weight::medium);
  copy.color = QtStyle::accent(0.9);
  copy_ = new SymbolButton(copy, QStringLiteral("Copy"), this);
  copy_->setCursor(Qt::PointingHandCursor);
  connect(copy_, &QAbstractButton::clicked, this, &TurnRow::copy);
  column->addWidget(copy_, 0, Qt::AlignLeft);

  thinking_ = new ThinkingLabel(2.4, this);
  column->addWidget(thinking_, 0, Qt::AlignLeft);
}

void TurnRow::setTurn(const Conversation::Turn& turn) {
  using Kind = Conversation::Done::Kind;
  const bool first = first_;
  first_ = false;
  const Conversation::Turn before = turn_;
  turn_ = turn;
  if (first || before.question != turn.question) question_->setText(qstring(turn.question));

  dropped_->setVisible(turn.dropped.has_value());
  if (turn.dropped) dropped_->setDropped(*turn.dropped);

  const bool settled = turn.answer && !turn.failed && !turn.streaming;
  std::optional<std::pair<Symbol, QString>> badge;
  if (settled && turn.kind == Kind::note)
    badge = std::make_pair(Symbol::checkmarkCircleFill, QStringLiteral("Saved to your notes"));
  if (settled && turn.kind == Kind::calendar)
    badge = std::make_pair(Symbol::calendarBadgeCheckmark, QStringLiteral("Calendar updated"));
  if (settled && turn.kind == Kind::reminder)
    badge = std::make_pair(Symbol::bellBadgeFill, QStringLiteral("Reminder set"));
  badge_->setVisible(badge.has_value());
  if (badge) {
    SymbolButton::Look look = badge_->look();
    look.symbol = badge->first;
    badge_->setLook(look);
    badge_->setText(badge->second);
  }

  answer_->setVisible(turn.answer.has_value());
  if (turn.answer) answer_->setContent(*turn.answer, turn.failed, animate_);

  copy_->setVisible(settled && turn.kind == Kind::answer && !turn.stopped);
  copy_->setText(copied_ ? QStringLiteral("Copied") : QStringLiteral("Copy"));

  thinking_->setVisible(!turn.answer.has_value());
  thinking_->setText(qstring(turn.status));
}

void TurnRow::copy() {
  if (!turn_.answer || !pasteboard_) return;
  // The menu's copy does the same: one way onto the clipboard (and, on X11, the selection).
  Inserter::copy(withoutBold(*turn_.answer), *pasteboard_);
  copied_ = true;
  copy_->setText(QStringLiteral("Copied"));
  copy_->updateGeometry();
}

// --- DroppedChip

const std::vector<std::string>& DroppedChip::actions() {
  static const std::vector<std::string> names = {"Save to notes", "Summarize", "Add to my calendar"};
  return names;
}

DroppedChip::DroppedChip(QWidget* parent) : QWidget(parent) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(10);

  chip_ = new QWidget(this);
  chip_->installEventFilter(this);
  auto* row = new QHBoxLayout(chip_);
  row->setContentsMargins(10, 7, 10, 7);
  row->setSpacing(8);
  icon_ = new QLabel(chip_);
  icon_->setFixedSize(12, 12);
  icon_->installEventFilter(this);
  row->addWidget(icon_);
  titleLabel_ = label(QtStyle::font(12), QtStyle::white(0.85), chip_);
  titleLabel_->setTextFormat(Qt::PlainText);
  titleLabel_->setMinimumWidth(20);
  titleLabel_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  titleLabel_->installEventFilter(this);
  row->addWidget(titleLabel_, 1);
  size_ = label(QtStyle::font(11), QtStyle::white(0.45), chip_);
  row->addWidget(size_);
  SymbolButton::Look x = iconOnly(Symbol::xmark, 9, QtStyle::white(0.5));
  remove_ = new SymbolButton(x, {}, chip_);
  remove_->setToolTip(QStringLiteral("Take it away"));
  connect(remove_, &QAbstractButton::clicked, this, [this] { onRemove(); });
  row->addWidget(remove_);
  column->addWidget(chip_);

  auto* actionsRow = new QHBoxLayout;
  actionsRow->setSpacing(6);
  for (const std::string& action : actions()) {
    SymbolButton::Look look;
    look.font = QtStyle::font(11, Weight::medium);
    look.color = QtStyle::white(0.85);
    look.fill = QtStyle::white(0.1);
    look.radius = 7;
    look.padX = 9;
    look.padY = 4;
    auto* button = new SymbolButton(look, qstring(action), this);
    connect(button, &QAbstractButton::clicked, this, [this, action] { onAsk(action); });
    actionButtons_.push_back(button);
    actionsRow->addWidget(button);
  }
  actionsRow->addStretch(1);
  column->addLayout(actionsRow);
}

void DroppedChip::setDropped(const Dropped& dropped) {
  named_ = dropped.name.has_value();
  title_ = qstring(dropped.title());
  size_->setText(qstring(dropped.size()));
  icon_->update();
  elide();
}

void DroppedChip::elide() {
  titleLabel_->setText(QFontMetricsF(titleLabel_->font())
                           .elidedText(title_, Qt::ElideRight, std::max(0, titleLabel_->width())));
}

bool DroppedChip::eventFilter(QObject* watched, QEvent* event) {
  if (watched == chip_ && event->type() == QEvent::Paint) {
    QPainter p(chip_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QtStyle::accent(0.14));
    p.drawRoundedRect(QRectF(chip_->rect()), 8, 8);
    return true;
  }
  if (watched == icon_ && event->type() == QEvent::Paint) {
    QPainter p(icon_);
    drawSymbol(p, named_ ? Symbol::docText : Symbol::textQuote, QRectF(icon_->rect()), QtStyle::white(0.85));
    return true;
  }
  if (watched == titleLabel_ && event->type() == QEvent::Resize) elide();
  return QWidget::eventFilter(watched, event);
}

// --- QuestionField

QuestionField::QuestionField(QWidget* parent) : QTextEdit(parent) {
  setAcceptRichText(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFont(QtStyle::font(13));
  clearBackground(this);
  clearBackground(viewport());
  document()->setDocumentMargin(0);
  QPalette p = palette();
  p.setColor(QPalette::Text, Qt::white);
  p.setColor(QPalette::PlaceholderText, QtStyle::white(0.42));
  setPalette(p);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setTabChangesFocus(true);
  connect(document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged, this,
          [this] { fit(); });
  fit();
}

// One line when empty, growing with the text up to six lines; beyond that it scrolls.
void QuestionField::fit() {
  const double line = QFontMetricsF(font()).lineSpacing();
  const double content = std::clamp(document()->size().height(), line, line * maxLines);
  const int h = static_cast<int>(std::ceil(content));
  if (h != height()) {
    setFixedHeight(h);
    updateGeometry();
  }
}

QSize QuestionField::sizeHint() const { return {200, height()}; }

void QuestionField::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  fit();
}

void QuestionField::keyPressEvent(QKeyEvent* event) {
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      !(event->modifiers() & Qt::ShiftModifier)) {
    Q_EMIT submitted();
    return;
  }
  if (event->key() == Qt::Key_Escape) {
    Q_EMIT escaped();
    return;
  }
  QTextEdit::keyPressEvent(event);
}

// --- ConversationView

ConversationView::ConversationView(ConversationWindow::Content content,
                                   std::shared_ptr<TextMeasurer> measurer, QWidget* parent)
    : PanelView(parent),
      content_(std::move(content)),
      conversation_(content_.conversation),
      measurer_(std::move(measurer)) {
  setAttribute(Qt::WA_TranslucentBackground);
  setFocusPolicy(Qt::NoFocus);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  column_->setSpacing(0);

  header_ = new QWidget(this);
  header_->setFixedHeight(32);
  header_->setCursor(Qt::OpenHandCursor);
  auto* headerRow = new QHBoxLayout(header_);
  headerRow->setContentsMargins(14, 0, 14, 0);
  headerRow->setSpacing(8);
  headerRow->addStretch(1);
  headerClose_ = new SymbolButton(iconOnly(Symbol::xmark, 10, QtStyle::white(0.3)), {}, header_);
  headerClose_->setToolTip(QStringLiteral("Close (Esc)"));
  headerClose_->setCursor(Qt::ArrowCursor);
  headerRow->addWidget(headerClose_);
  column_->addWidget(header_);

  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(content_.still ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
  clearBackground(scroll_);
  clearBackground(scroll_->viewport());
  scroll_->setFocusPolicy(Qt::NoFocus);
  turnsHost_ = new QWidget;
  clearBackground(turnsHost_);
  turnsLayout_ = new QVBoxLayout(turnsHost_);
  turnsLayout_->setContentsMargins(20, 12, 20, 12);
  turnsLayout_->setSpacing(16);
  turnsLayout_->addStretch(1);
  scroll_->setWidget(turnsHost_);
  column_->addWidget(scroll_, 1);

  boxOuter_ = new QWidget(this);
  // The box is as high as its content, never stretched by the card: its height decides the window's.
  boxOuter_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  boxOuter_->installEventFilter(this);
  auto* outer = new QVBoxLayout(boxOuter_);
  outer->setSpacing(0);
  box_ = new QWidget(boxOuter_);
  box_->installEventFilter(this);
  outer->addWidget(box_);
  auto* boxColumn = new QVBoxLayout(box_);
  boxColumn->setSpacing(10);
  chip_ = new DroppedChip(box_);
  chip_->onRemove = [this] { conversation_->dropped = std::nullopt; };
  chip_->onAsk = [this](const std::string& text) { conversation_->ask(text); };
  boxColumn->addWidget(chip_);
  auto* mainRow = new QHBoxLayout;
  mainRow->setSpacing(8);
  catchingUp_ = new ThinkingLabel(2, box_);
  catchingUp_->setText(QStringLiteral("Thinking"));
  // The label stands in for the text field: it takes the room the field leaves, drawing its words at
  // the start, so the buttons after it keep their size.
  catchingUp_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  mainRow->addWidget(catchingUp_);
  liveWing_ = new WingWidget(2, true, box_);
  mainRow->addWidget(liveWing_, 0, Qt::AlignVCenter);
  field_ = new QuestionField(box_);
  mainRow->addWidget(field_, 1, Qt::AlignVCenter);

  SymbolButton::Look cancel;
  cancel.symbol = Symbol::stopFill;
  cancel.symbolSize = 8;
  cancel.font = QtStyle::font(11, Weight::medium);
  cancel.color = QtStyle::white(0.9);
  cancel.fill = QtStyle::white(0.14);
  cancel.radius = 7;
  cancel.padX = 9;
  cancel.padY = 4;
  cancel_ = new SymbolButton(cancel, QStringLiteral("Cancel"), box_);
  cancel_->setToolTip(QStringLiteral("Cancel (Esc)"));
  mainRow->addWidget(cancel_, 0, Qt::AlignVCenter);
  send_ = new SymbolButton(iconOnly(Symbol::arrowUpCircleFill, 18, QtStyle::white(0.25)), {}, box_);
  send_->setToolTip(QStringLiteral("Send (Return)"));
  mainRow->addWidget(send_, 0, Qt::AlignVCenter);
  boxClose_ = new SymbolButton(iconOnly(Symbol::xmark, 10, QtStyle::white(0.5)), {}, box_);
  boxClose_->setToolTip(QStringLiteral("Close (Esc)"));
  mainRow->addWidget(boxClose_, 0, Qt::AlignVCenter);
  boxColumn->addLayout(mainRow);
  column_->addWidget(boxOuter_);

  grip_ = new QWidget(this);
  grip_->setFixedSize(16, 16);
  grip_->setToolTip(QStringLiteral("Drag to resize"));
  grip_->setCursor(Qt::SizeFDiagCursor);
  grip_->installEventFilter(this);

  connect(headerClose_, &QAbstractButton::clicked, this, [this] { content_.onClose(); });
  connect(boxClose_, &QAbstractButton::clicked, this, [this] { content_.onClose(); });
  connect(cancel_, &QAbstractButton::clicked, this, [this] { conversation_->cancel(); });
  connect(send_, &QAbstractButton::clicked, this, [this] { send(); });
  connect(field_, &QuestionField::submitted, this, [this] {
    send();
    field_->setFocus();
  });
  connect(field_, &QuestionField::escaped, this, [this] { content_.onEscape(); });
  connect(field_, &QTextEdit::textChanged, this, [this] {
    if (updatingField_) return;
    const std::string text = field_->toPlainText().toStdString();
    if (text != conversation_->draft.get()) conversation_->draft = text;
  });

  // The box starts in the conversation's present state; later changes ease in.
  listenLevel_ = conversation_->listening.get() ? 1 : 0;
  catchLevel_ = conversation_->catchingUp.get() ? 1 : 0;
  listenAnimation_ = easeOut(QStringLiteral("listening"), stateMilliseconds, this);
  catchAnimation_ = easeOut(QStringLiteral("catchingUp"), stateMilliseconds, this);
  connect(listenAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    listenLevel_ = value.toDouble();
    applyLevels();
  });
  connect(catchAnimation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    catchLevel_ = value.toDouble();
    applyLevels();
  });

  scrollAnimation_ = new QPropertyAnimation(scroll_->verticalScrollBar(), "value", this);
  scrollAnimation_->setObjectName(QStringLiteral("scroll"));
  scrollAnimation_->setDuration(scrollMilliseconds);
  scrollAnimation_->setEasingCurve(QEasingCurve::OutCubic);

  watch_.push_back(conversation_->turns.subscribe([this](const auto&) {
    syncRows();
    syncState();
    // Once the new rows are laid out.
    QTimer::singleShot(0, this, [this] { scrollToNewest(true); });
  }));
  watch_.push_back(conversation_->draft.subscribe([this](const auto&) { syncDraft(); }));
  watch_.push_back(conversation_->dropped.subscribe([this](const auto&) { syncDropped(); }));
  watch_.push_back(conversation_->listening.subscribe([this](const auto&) { syncState(); }));
  watch_.push_back(conversation_->catchingUp.subscribe([this](const auto&) { syncState(); }));
  watch_.push_back(conversation_->bands.subscribe(
      [this](const std::vector<float>& bands) { liveWing_->setBands(bands); }));
  watch_.push_back(conversation_->shownChanged.subscribe([this] {
    // At most one scroll per interval, to wherever the newest turn has grown by then.
    if (content_.still || follow_.pending()) return;
    follow_ = mainLoop().after(followSeconds, [this] { scrollToNewest(false); });
  }));

  syncRows();
  syncDraft();
  syncDropped();
  syncState();
}

std::vector<TurnRow*> ConversationView::rows() const {
  std::vector<TurnRow*> out;
  for (const auto& turn : conversation_->turns.get()) {
    auto it = rows_.find(turn.id);
    if (it != rows_.end()) out.push_back(it->second);
  }
  return out;
}

void ConversationView::syncRows() {
  const auto& turns = conversation_->turns.get();
  // Rows of turns that are gone leave; the others keep their typing state.
  for (auto it = rows_.begin(); it != rows_.end();) {
    const bool kept =
        std::any_of(turns.begin(), turns.end(), [&](const auto& t) { return t.id == it->first; });
    if (kept) {
      ++it;
    } else {
      it->second->deleteLater();
      it->second->hide();
      it = rows_.erase(it);
    }
  }
  int index = 0;
  for (const auto& turn : turns) {
    TurnRow*& row = rows_[turn.id];
    if (!row) {
      row = new TurnRow(!content_.still, content_.pasteboard, turnsHost_);
      const Uuid id = turn.id;
      std::weak_ptr<Conversation> weak = conversation_;
      row->onShown = [weak, id](int count) {
        if (auto c = weak.lock()) c->showing(id, count);
      };
      row->onOpenLink = [this](const QUrl& url) { openLink(url); };
      turnsLayout_->insertWidget(index, row);
    }
    row->setTurn(turn);
    ++index;
  }
}

void ConversationView::syncState() {
  const bool boxed = !conversation_->turns->empty();
  const bool listening = conversation_->listening.get();
  const bool catching = conversation_->catchingUp.get();
  header_->setVisible(boxed);
  scroll_->setVisible(boxed);
  grip_->setVisible(boxed);
  boxClose_->setVisible(!boxed);
  catchingUp_->setVisible(catching);
  liveWing_->setVisible(!catching && listening);
  field_->setVisible(!catching);
  cancel_->setVisible(conversation_->cancellable());
  auto* outer = static_cast<QVBoxLayout*>(boxOuter_->layout());
  auto* inner = static_cast<QVBoxLayout*>(box_->layout());
  if (boxed) {
    outer->setContentsMargins(12, 6, 12, 12);
    inner->setContentsMargins(12, 9, 12, 9);
    box_->setMinimumHeight(36);
  } else {
    outer->setContentsMargins(0, 0, 0, 0);
    inner->setContentsMargins(14, 12, 14, 12);
    box_->setMinimumHeight(44);
  }
  field_->setPlaceholderText(placeholder());
  placeGrip();
  ease(listenAnimation_, listenLevel_, listening ? 1 : 0);
  ease(catchAnimation_, catchLevel_, catching ? 1 : 0);
  applyLevels();
}

// Runs `animation` from where `level` is now to `target`, unless it is there or on its way already.
void ConversationView::ease(QVariantAnimation* animation, double& level, double target) {
  const bool running = animation->state() == QAbstractAnimation::Running;
  if (running ? animation->endValue().toDouble() == target : level == target) return;
  animation->stop();
  animation->setStartValue(level);
  animation->setEndValue(target);
  animation->start();
}

// What listening and catching up change fades with them: the borders, the live wing, the thinking
// label and the text field it stands in for. Parts that leave the box go at once.
void ConversationView::applyLevels() {
  setOpacity(liveWing_, listenLevel_);
  setOpacity(catchingUp_, catchLevel_);
  setOpacity(field_, 1 - catchLevel_);
  update();
  box_->update();
}

QString ConversationView::placeholder() const {
  if (conversation_->listening.get()) return QStringLiteral("Listening\u2026");
  if (conversation_->dropped->has_value()) return QStringLiteral("What should quorVane do with this?");
  return QStringLiteral("Ask, save a note, or change your calendar\u2026 (or hold Super+Alt)");
}

bool ConversationView::sendLit() const {
  return !text::trimmedSpacesAndTabs(conversation_->draft.get()).empty();
}

void ConversationView::syncDraft() {
  const QString draft = qstring(conversation_->draft.get());
  if (field_->toPlainText() != draft) {
    updatingField_ = true;
    field_->setPlainText(draft);
    field_->moveCursor(QTextCursor::End);
    updatingField_ = false;
  }
  SymbolButton::Look look = send_->look();
  look.color = sendLit() ? QtStyle::accent() : QtStyle::white(0.25);
  send_->setLook(look);
}

void ConversationView::syncDropped() {
  const auto& dropped = conversation_->dropped.get();
  chip_->setVisible(dropped.has_value());
  if (dropped) {
    chip_->setDropped(*dropped);
    field_->setFocus();
  }
  field_->setPlaceholderText(placeholder());
}

void ConversationView::send() {
  const std::string question = conversation_->draft.get();
  conversation_->draft = "";
  conversation_->ask(question);
}

void ConversationView::focusQuestion() { field_->setFocus(Qt::OtherFocusReason); }

// Brings the bottom of the newest turn, with the padding below it, to the bottom of the view.
void ConversationView::scrollToNewest(bool animated) {
  const std::vector<TurnRow*> all = rows();
  if (content_.still || !scroll_->isVisible() || all.empty()) return;
  // Rows that just came or grew are laid out first, so the scroll range and their places are final.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  const TurnRow* newest = all.back();
  QScrollBar* bar = scroll_->verticalScrollBar();
  const int bottom = newest->geometry().bottom() + 1 + turnsLayout_->contentsMargins().bottom();
  const int target = std::clamp(bottom - scroll_->viewport()->height(), bar->minimum(), bar->maximum());
  const bool running = scrollAnimation_->state() == QAbstractAnimation::Running;
  if (animated) {
    scrollAnimation_->stop();
    if (target == bar->value()) return;
    scrollAnimation_->setStartValue(bar->value());
    scrollAnimation_->setEndValue(target);
    scrollAnimation_->start();
  } else if (running) {
    // A scroll on its way ends where the newest turn's bottom is now.
    scrollAnimation_->setEndValue(target);
  } else {
    bar->setValue(target);
  }
}

void ConversationView::openLink(const QUrl& url) {
  if (content_.workspace)
    (void)content_.workspace->openURL(url.toString(QUrl::FullyEncoded).toStdString());
  else
    QDesktopServices::openUrl(url);
}

void ConversationView::placeGrip() {
  const QRect inside = card().toRect();
  grip_->move(inside.right() + 1 - 16 - 2, inside.bottom() + 1 - 16 - 2);
}

QRectF ConversationView::card() const {
  return QRectF(rect()).marginsRemoved(QMarginsF(activeShadowMargins()));
}

QMargins ConversationView::shadowMargins() const {
  // The blur spreads about its radius past the card, and the drop moves it down.
  const int spread = static_cast<int>(std::ceil(shadowBlur)) + 2;
  const int drop = static_cast<int>(std::ceil(shadowDrop));
  return {spread, spread - drop, spread, spread + drop};
}

void ConversationView::shadowedChanged() {
  column_->setContentsMargins(activeShadowMargins());
  placeGrip();
  update();
  Q_EMIT outlineChanged();
}

// Blurring a shadow the size of the card takes tens of milliseconds, too long for every step of a
// resize. A small rounded rectangle is blurred once instead; away from its corners each edge of its
// shadow is the same all along, so its middle row and column are stretched to the card's size.
void ConversationView::paintShadow(QPainter& p, const QRectF& inside) {
  const int most = static_cast<int>(std::ceil(2 * (radius + shadowBlur))) + 2;
  const QSize source(std::min(static_cast<int>(std::ceil(inside.width())), most),
                     std::min(static_cast<int>(std::ceil(inside.height())), most));
  if (shadowFor_ != source) {
    QPainterPath shape;
    shape.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(source)), radius, radius);
    shadow_ = WingPainter::shadow(shape, QColor::fromRgbF(0, 0, 0, static_cast<float>(shadowOpacity)),
                                  shadowBlur, &shadowAt_);
    shadowFor_ = source;
  }
  struct Span {
    double from;  // in the blurred image
    double length;
    double at;  // from the shadow's origin
    double drawn;
  };
  auto spans = [](int whole, double extra) {
    const int middle = whole / 2;
    return std::array<Span, 3>{
        Span{0, double(middle), 0, double(middle)}, Span{double(middle), 1, double(middle), 1 + extra},
        Span{double(middle + 1), double(whole - middle - 1), middle + 1 + extra, double(whole - middle - 1)}};
  };
  const QPointF origin = inside.topLeft() + shadowAt_ + QPointF(0, shadowDrop);
  p.save();
  p.setRenderHint(QPainter::SmoothPixmapTransform, false);
  for (const Span& x : spans(shadow_.width(), inside.width() - source.width())) {
    for (const Span& y : spans(shadow_.height(), inside.height() - source.height())) {
      if (x.length <= 0 || y.length <= 0) continue;
      p.drawImage(QRectF(origin.x() + x.at, origin.y() + y.at, x.drawn, y.drawn), shadow_,
                  QRectF(x.from, y.from, x.length, y.length));
    }
  }
  p.restore();
}

QPainterPath ConversationView::outline() const {
  QPainterPath path;
  path.addRoundedRect(card(), radius, radius);
  return path;
}

void ConversationView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF inside = card();
  if (shadowed()) paintShadow(p, inside);
  const bool boxed = !conversation_->turns->empty();
  p.setBrush(QtStyle::cardGrey(0.97));
  p.setPen(QPen(QtStyle::accent(boxed ? 0.45 : 0.45 + 0.4 * listenLevel_), 1));
  p.drawRoundedRect(inside.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
}

void ConversationView::resizeEvent(QResizeEvent* event) {
  PanelView::resizeEvent(event);
  placeGrip();
  grip_->raise();
  Q_EMIT outlineChanged();
}

void ConversationView::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    content_.onEscape();
    return;
  }
  PanelView::keyPressEvent(event);
}

// The card moves with a drag of at least 2 points on its background or its header.
void ConversationView::mousePressEvent(QMouseEvent* event) {
  // The shadow around the card is not the card.
  if (event->button() != Qt::LeftButton || !outline().contains(event->position())) {
    event->ignore();
    return;
  }
  pressAt_ = event->globalPosition();
  dragging_ = false;
}

void ConversationView::mouseMoveEvent(QMouseEvent* event) {
  if (!pressAt_) return;
  if (!dragging_) {
    const QPointF moved = event->globalPosition() - *pressAt_;
    if (std::hypot(moved.x(), moved.y()) < 2) return;
    dragging_ = true;
    header_->setCursor(Qt::ClosedHandCursor);
  }
  content_.onDrag(false);
}

void ConversationView::mouseReleaseEvent(QMouseEvent*) {
  if (dragging_) content_.onDrag(true);
  pressAt_.reset();
  dragging_ = false;
  header_->setCursor(Qt::OpenHandCursor);
}

bool ConversationView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == boxOuter_ && event->type() == QEvent::Resize) {
    conversation_->setBoxHeight(boxOuter_->height());
  } else if (watched == box_ && event->type() == QEvent::Paint && !conversation_->turns->empty()) {
    QPainter p(box_);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(QtStyle::white(0.07));
    p.setPen(listenLevel_ > 0 ? QPen(QtStyle::accent(0.8 * listenLevel_), 1) : QPen(Qt::NoPen));
    p.drawRoundedRect(QRectF(box_->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
  } else if (watched == grip_) {
    switch (event->type()) {
      case QEvent::Paint: {
        QPainter p(grip_);
        p.translate(8, 8);
        p.rotate(90);
        drawSymbol(p, Symbol::resizeGrip, QRectF(-4.5, -4.5, 9, 9), QtStyle::white(0.3));
        return true;
      }
      case QEvent::MouseButtonPress:
        return true;
      case QEvent::MouseMove:
        content_.onResize(false);
        return true;
      case QEvent::MouseButtonRelease:
        content_.onResize(true);
        return true;
      default:
        break;
    }
  }
  return PanelView::eventFilter(watched, event);
}

}  // namespace qv
