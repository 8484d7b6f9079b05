/*
 * Parses an answer as Markdown and reveals it a few characters per timer tick. setContent stores
 * the text and hands over to type, which measures the whole answer in a scratch document and then
 * either starts the timer or shows everything at once. Each tick advances count_, and render
 * rebuilds the visible document, cuts it at count_ and refits the height. count_ is kept between
 * calls of setContent, so text that grows goes on from where the typing stood. Hiding the widget
 * pauses the timer and showing it resumes it.
 */
#include "platform/qt/TypingText.h"

#include <QRegularExpression>
#include <QStringList>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <algorithm>
#include <cmath>

#include "platform/qt/ConversationDrawing.h"
#include "platform/qt/QtStyle.h"
#include "ui/ConversationWindow.h"

namespace qv {

namespace {

// Markdown joins the lines of a paragraph; the answer keeps its line breaks as written, so a single
// break becomes a hard one.
QString keepLineBreaks(const QString& text) {
  // The lookarounds match a break with no other break beside it: "a\nb" gets two spaces before its
  // break, while "a\n\nb" stays a paragraph break.
  static const QRegularExpression single(QStringLiteral("(?<!\\n)\\n(?!\\n)"));
  QString out = text;
  out.replace(single, QStringLiteral("  \n"));
  return out;
}

}  // namespace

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
  // Fixed vertically, because fitHeight sets the height from the laid-out text.
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  timer_.setInterval(static_cast<int>(std::lround(tickSeconds * 1000)));
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &TypingText::tick);
}

std::optional<QUrl> TypingText::openable(const QUrl& link) {
  if (!link.isValid()) return std::nullopt;
  const QString scheme = link.scheme().toLower();
  if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
    // A web link such as "https:page" parses but names no host, so it opens nothing.
    if (link.host().isEmpty()) return std::nullopt;
    return link;
  }
  if (scheme != QLatin1String("mailto")) return std::nullopt;
  // Some mail programs attach a named local file; an answer must not be able to send one off.
  static const QStringList allowed = {QStringLiteral("to"), QStringLiteral("cc"), QStringLiteral("bcc"),
                                      QStringLiteral("subject"), QStringLiteral("body")};
  QStringList kept;
  // The query is split while still encoded, so a %26 inside a subject does not start a new pair.
  // The key alone is decoded and lowercased before it is looked up; the pair is kept as it was
  // written.
  for (const QString& pair : link.query(QUrl::FullyEncoded).split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
    const QString key = QUrl::fromPercentEncoding(pair.section(QLatin1Char('='), 0, 0).toUtf8()).toLower();
    if (allowed.contains(key)) kept.push_back(pair);
  }
  QUrl mail = link;
  // A null QString removes the query together with its "?".
  mail.setQuery(kept.isEmpty() ? QString() : kept.join(QLatin1Char('&')), QUrl::StrictMode);
  return mail;
}

// The two branches meet without a jump, as 600 / 150 is 4. For 1500 characters a tick reveals 10.
int TypingText::step(int total) { return total < 600 ? 4 : total / 150; }

void TypingText::setContent(const std::string& text, bool failed, bool animate) {
  // started_ makes the first call count as a change even when it brings the default values, an
  // empty text that did not fail.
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
  // characterCount includes the closing paragraph separator, hence the 1 taken off. It counts
  // rendered characters, without Markdown marks, so total_ and the cut in render use the same
  // positions.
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
  // The whole text is parsed each time and cut afterwards, so a half-revealed link or bold word
  // does not show its raw marks.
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
  // Setting the height can bring a resize event, which calls fitHeight again; skipping an equal
  // height ends that round.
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

}  // namespace qv
