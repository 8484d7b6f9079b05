/*
 * Builds the settings and sign-in windows and wraps each widget in a QtWindow that owns it. The
 * model arrives as std::any and is unpacked according to the window kind; the new window stays
 * hidden until activate is called.
 */
#include "platform/qt/QtWindows.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>

#include "platform/qt/SettingsWindowView.h"
#include "platform/qt/SignInWindowView.h"

namespace qv {

QtWindow::QtWindow(std::unique_ptr<QWidget> widget) : widget_(std::move(widget)) {}

// Defined here because the unique_ptr needs the complete QWidget type to delete it, and the header
// only declares that class.
QtWindow::~QtWindow() = default;

void QtWindow::activate() {
  widget_->show();
  widget_->raise();
  widget_->activateWindow();
}

// Uses the screen under the pointer, else the primary one; without a screen the window stays put.
// On an area starting at x 1920 and 1920 wide, a window 500 wide goes to 1920 + 710 = 2630.
void QtWindow::center() {
  const QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QSize size = widget_->size();
  widget_->move(area.x() + (area.width() - size.width()) / 2, area.y() + (area.height() - size.height()) / 2);
}

void QtWindow::close() { widget_->hide(); }

bool QtWindow::isVisible() const { return widget_->isVisible(); }

std::shared_ptr<Window> QtWindows::make(WindowKind kind, Size contentSize, std::string title,
                                        std::any model) {
  std::unique_ptr<QWidget> widget;
  switch (kind) {
    case WindowKind::settings:
      // The any must hold exactly this shared_ptr type; anything else makes any_cast throw
      // std::bad_any_cast.
      widget = std::make_unique<SettingsWindowView>(std::any_cast<std::shared_ptr<SettingsModel>>(model));
      widget->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                             Qt::WindowMinimizeButtonHint);
      break;
    case WindowKind::signIn:
      widget = std::make_unique<SignInWindowView>(std::any_cast<std::shared_ptr<SignInModel>>(model));
      widget->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
      break;
  }
  widget->setWindowTitle(QString::fromStdString(title));
  widget->resize(static_cast<int>(std::lround(contentSize.width)),
                 static_cast<int>(std::lround(contentSize.height)));
  return std::make_shared<QtWindow>(std::move(widget));
}

}  // namespace qv
