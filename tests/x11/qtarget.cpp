// A Qt text field for the desktop tests: a QLineEdit ("line") or a QTextEdit ("text"), whose whole
// text is written to the file named second after every change, and which has the focus at start.
#include <QApplication>
#include <QLineEdit>
#include <QSaveFile>
#include <QTextEdit>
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
  return app.exec();
}
