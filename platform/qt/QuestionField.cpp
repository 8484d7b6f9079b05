/*
 * A plain-text editor that sets its own height from its content and turns Return and Escape into
 * signals. Changes in the document's size and in the widget's width both lead to fit, which fixes
 * the height; sizeHint then reports that height to the surrounding layout.
 */
#include "platform/qt/QuestionField.h"

#include <QAbstractTextDocumentLayout>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <algorithm>
#include <cmath>

#include "platform/qt/ConversationDrawing.h"
#include "platform/qt/QtStyle.h"

namespace qv {

QuestionField::QuestionField(QWidget* parent) : QTextEdit(parent) {
  setAcceptRichText(false);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setFont(QtStyle::font(13));
  clearBackground(this);
  clearBackground(viewport());
  // Without a margin the document's height is just its lines, which is what fit compares with the
  // line spacing.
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
  // With a line spacing of 17, an empty field is 17 high, three lines take 51, and ten are held at
  // 102.
  const double content = std::clamp(document()->size().height(), line, line * maxLines);
  const int h = static_cast<int>(std::ceil(content));
  // Setting the height causes a resize event, which calls fit again; this comparison ends that
  // round.
  if (h != height()) {
    setFixedHeight(h);
    updateGeometry();
  }
}

QSize QuestionField::sizeHint() const { return {200, height()}; }

// A new width can wrap the text differently, so the base class lays it out first and the height is
// taken afterwards.
void QuestionField::resizeEvent(QResizeEvent* event) {
  QTextEdit::resizeEvent(event);
  fit();
}

void QuestionField::keyPressEvent(QKeyEvent* event) {
  // Shift+Return goes on to QTextEdit and breaks the line. The keys handled here are not passed
  // on, so sending leaves no stray line break in the text.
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

}  // namespace qv
