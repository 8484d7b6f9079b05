#include "platform/qt/QtStatusItem.h"

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QCursor>
#include <QEvent>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <algorithm>
#include <cctype>
#include <string>

#include "support/Log.h"

namespace qv {

namespace {

// The sizes trays ask for; the host picks the nearest.
constexpr int iconSides[] = {16, 22, 32, 48};

QString menuText(const std::string& title) {
  // A literal "&" in a dictation must not become a mnemonic.
  return QString::fromStdString(title).replace(QLatin1Char('&'), QLatin1String("&&"));
}

// A one-character key equivalent as the desktop shows it: Ctrl with the key.
QKeySequence shortcutFor(const std::string& key) {
  if (key.size() != 1 || static_cast<unsigned char>(key[0]) >= 0x80) return {};
  const int code = std::toupper(static_cast<unsigned char>(key[0]));
  return QKeySequence(QKeyCombination(Qt::ControlModifier, static_cast<Qt::Key>(code)));
}

QColor panelTextColor() { return QGuiApplication::palette().color(QPalette::Active, QPalette::WindowText); }

}  // namespace

QImage paintMenuIcon(const MenuIcon& icon, int side, const QColor& color) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  const double w = icon.size.width > 0 ? icon.size.width : 1;
  const double h = icon.size.height > 0 ? icon.size.height : 1;
  const double scale = side / std::max(w, h);
  const double dx = (side - w * scale) / 2;
  const double dy = (side - h * scale) / 2;
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  for (const Rect& r : icon.filled) {
    painter.fillRect(QRectF(dx + r.x * scale, dy + r.y * scale, r.width * scale, r.height * scale), color);
  }
  return image;
}

QtStatusItem::QtStatusItem() : tray_(new QSystemTrayIcon(this)), menu_(new QMenu()) {
  menu_->setToolTipsVisible(true);
  connect(menu_, &QMenu::aboutToShow, this, [this] { rebuild(); });
  // A left click opens the menu too, as the item in a menu bar does.
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger) return;
    menu_->popup(QCursor::pos());
  });
  tray_->setContextMenu(menu_);
  qApp->installEventFilter(this);
}

QtStatusItem::~QtStatusItem() {
  qApp->removeEventFilter(this);
  tray_->hide();
  delete menu_;
}

bool QtStatusItem::eventFilter(QObject* watched, QEvent* event) {
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) redrawIcon();
  return QObject::eventFilter(watched, event);
}

void QtStatusItem::setIcon(const MenuIcon& icon) {
  icon_ = icon;
  redrawIcon();
  tray_->setToolTip(QString::fromStdString(icon.description));
  if (!tray_->isVisible()) tray_->show();
}

void QtStatusItem::redrawIcon() {
  const QColor color = panelTextColor();
  QIcon icon;
  for (int side : iconSides) icon.addPixmap(QPixmap::fromImage(paintMenuIcon(icon_, side, color)));
  tray_->setIcon(icon);
}

void QtStatusItem::setMenu(std::weak_ptr<MenuDelegate> delegate) {
  delegate_ = std::move(delegate);
  rebuild();
}

void QtStatusItem::menuChanged() {
  // Several changes in a row (a dictation saved, the words counted) make one new menu.
  if (rebuildPending_) return;
  rebuildPending_ = true;
  QMetaObject::invokeMethod(
      this,
      [this] {
        rebuildPending_ = false;
        rebuild();
      },
      Qt::QueuedConnection);
}

void QtStatusItem::rebuild() {
  rebuildPending_ = false;
  Menu content;
  if (auto delegate = delegate_.lock()) delegate->menuNeedsUpdate(content);
  // Submenus are the menu's children; clearing the actions leaves them behind.
  for (QMenu* sub : menu_->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) sub->deleteLater();
  menu_->clear();
  fill(menu_, content.items);
}

void QtStatusItem::fill(QMenu* menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (item.separator) {
      menu->addSeparator();
      continue;
    }
    if (!item.submenu.empty()) {
      QMenu* sub = new QMenu(menuText(item.title), menu);
      sub->setToolTipsVisible(true);
      fill(sub, item.submenu);
      QAction* opener = menu->addMenu(sub);
      opener->setEnabled(item.enabled);
      continue;
    }
    QAction* action = menu->addAction(menuText(item.title));
    action->setEnabled(item.enabled && item.action != MenuAction::none);
    if (item.toolTip) action->setToolTip(QString::fromStdString(*item.toolTip));
    if (QKeySequence keys = shortcutFor(item.keyEquivalent); !keys.isEmpty()) action->setShortcut(keys);
    if (item.action == MenuAction::none) continue;
    std::weak_ptr<MenuDelegate> weak = delegate_;
    // Carried out after the menu has finished with the action, since the command may rebuild the menu
    // (and so delete the action); the item is copied for the same reason.
    connect(
        action, &QAction::triggered, this,
        [weak, item] {
          if (auto delegate = weak.lock()) delegate->perform(item);
        },
        Qt::QueuedConnection);
  }
}

std::shared_ptr<StatusItem> QtStatusBar::makeItem() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    warningLog(
        "no system tray on this desktop: the program runs without its tray icon; use the talk key, the "
        "windows or the session-bus toggle");
  }
  return std::make_shared<QtStatusItem>();
}

}  // namespace qv
