// A Qt text field for the desktop tests: a QLineEdit ("line") or a QTextEdit ("text"), whose whole
// text is written to the file named second after every change, and which has the focus at start.
// Where the field draws its caret (screen coordinates) and its selection (UTF-16 units) go to the
// same name with ".caret" appended: "x y width height start end".
#include <QApplication>
#include <QLineEdit>
#include <QSaveFile>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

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
  if (kind == QLatin1String("line")) {
    auto* line = new QLineEdit;
    QObject::connect(line, &QLineEdit::textChanged, [path](const QString& text) { save(path, text); });
    field = line;
  } else {
    auto* edit = new QTextEdit;
    edit->setAcceptRichText(false);
    QObject::connect(edit, &QTextEdit::textChanged, [path, edit] { save(path, edit->toPlainText()); });
    field = edit;
  }
  field->setObjectName(QStringLiteral("field"));
  layout->addWidget(field);
  window.resize(600, 300);
  window.show();
  window.activateWindow();
  field->setFocus();
  save(path, QString());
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
