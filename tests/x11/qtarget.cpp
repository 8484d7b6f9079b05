// A Qt text field for the desktop tests: a QLineEdit ("line") or a QTextEdit ("text"), whose whole
// text is written to the file named second after changes (once per turn of the event loop, so that
// a burst of keys costs one write, not one per key), and which has the focus at start (the file
// appears once it has).
// Where the field draws its caret (screen coordinates) and its selection (UTF-16 units) go to the
// same name with ".caret" appended: "x y width height start end".
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>

namespace {

void save(const QString& path, const QString& text) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return;
  file.write(text.toUtf8());
  file.commit();
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 3) return 2;
  const QString kind = QString::fromUtf8(argv[1]);
  const QString path = QString::fromUtf8(argv[2]);
  QWidget window;
  window.setWindowTitle(QStringLiteral("qtarget ") + kind);
  auto* layout = new QVBoxLayout(&window);
  QWidget* field = nullptr;
  QTimer saveSoon;
  saveSoon.setSingleShot(true);
  saveSoon.setInterval(0);
  if (kind == QLatin1String("line")) {
    auto* line = new QLineEdit;
    QObject::connect(&saveSoon, &QTimer::timeout, [path, line] { save(path, line->text()); });
    QObject::connect(line, &QLineEdit::textChanged, &saveSoon, qOverload<>(&QTimer::start));
    field = line;
  } else {
    auto* edit = new QTextEdit;
    edit->setAcceptRichText(false);
    QObject::connect(&saveSoon, &QTimer::timeout, [path, edit] { save(path, edit->toPlainText()); });
    QObject::connect(edit, &QTextEdit::textChanged, &saveSoon, qOverload<>(&QTimer::start));
    field = edit;
  }
  field->setObjectName(QStringLiteral("field"));
  layout->addWidget(field);
  window.resize(600, 300);
  window.show();
  window.activateWindow();
  field->setFocus();
  // The file appears once keys reach the field: keys sent before the window has the focus are lost.
  // After two seconds without the focus it appears all the same, and the log says so.
  QTimer ready;
  QElapsedTimer waiting;
  waiting.start();
  QObject::connect(&ready, &QTimer::timeout, [&] {
    const bool focused = window.isActiveWindow() && field->hasFocus();
    if (!focused && waiting.elapsed() < 2000) return;
    if (!focused) std::fprintf(stderr, "qtarget: no focus after 2 s\n");
    ready.stop();
    save(path, QString());
  });
  ready.start(10);
  QString lastCaret;
  QTimer caretTimer;
  QObject::connect(&caretTimer, &QTimer::timeout, [&] {
    QRect rect;
    int start = 0, end = 0;
    if (auto* line = qobject_cast<QLineEdit*>(field)) {
      const QRect local = line->inputMethodQuery(Qt::ImCursorRectangle).toRect();
      rect = QRect(line->mapToGlobal(local.topLeft()), local.size());
      start = end = line->cursorPosition();
      if (line->hasSelectedText()) {
        start = line->selectionStart();
        end = start + static_cast<int>(line->selectedText().size());
      }
    } else {
      auto* edit = static_cast<QTextEdit*>(field);
      // The text edit answers in its viewport's coordinates.
      const QRect local = edit->inputMethodQuery(Qt::ImCursorRectangle).toRect();
      rect = QRect(edit->viewport()->mapToGlobal(local.topLeft()), local.size());
      start = edit->textCursor().selectionStart();
      end = edit->textCursor().selectionEnd();
    }
    const QString caret = QStringLiteral("%1 %2 %3 %4 %5 %6")
                              .arg(rect.x())
                              .arg(rect.y())
                              .arg(rect.width())
                              .arg(rect.height())
                              .arg(start)
                              .arg(end);
    if (caret == lastCaret) return;
    lastCaret = caret;
    QSaveFile file(path + QStringLiteral(".caret"));
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(caret.toUtf8());
    file.commit();
  });
  caretTimer.start(30);
  return app.exec();
}
