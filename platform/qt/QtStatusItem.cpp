#include "platform/qt/QtStatusItem.h"

#include <QtGui/qguiapplication_platform.h>

#include <QAbstractNativeEventFilter>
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
#include <cstdlib>
#include <string>

#include "support/Log.h"

// Last: Xlib's macros would rename parts of Qt.
#include <X11/Xlib.h>
#include <xcb/xcb.h>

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

// Qt's own connection to the X server, when Qt runs on X11.
xcb_connection_t* qtX11() {
  if (!qGuiApp || QGuiApplication::platformName() != QStringLiteral("xcb")) return nullptr;
  auto* app = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return app ? app->connection() : nullptr;
}

int qtX11Screen() {
  auto* app = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
  return app && app->display() ? XDefaultScreen(app->display()) : 0;
}

xcb_atom_t atom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  if (!reply) return XCB_ATOM_NONE;
  const xcb_atom_t a = reply->atom;
  std::free(reply);
  return a;
}

std::string traySelection(int screen) { return "_NET_SYSTEM_TRAY_S" + std::to_string(screen); }

}  // namespace

QColor shadeColor(IconShade shade) {
  // The foregrounds of the common symbolic themes' dark and light variants.
  return shade == IconShade::light ? QColor(0xf2, 0xf2, 0xf2) : QColor(0x2e, 0x34, 0x36);
}

IconShade shadeForPanel(const std::optional<QColor>& foreground) {
  if (!foreground) return IconShade::light;
  const double luminance =
      0.2126 * foreground->redF() + 0.7152 * foreground->greenF() + 0.0722 * foreground->blueF();
  return luminance >= 0.5 ? IconShade::light : IconShade::dark;
}

std::optional<QColor> trayForeground(xcb_connection_t* c, int screen) {
  if (!c || xcb_connection_has_error(c)) return std::nullopt;
  const xcb_atom_t selection = atom(c, traySelection(screen));
  const xcb_atom_t colors = atom(c, "_NET_SYSTEM_TRAY_COLORS");
  if (selection == XCB_ATOM_NONE || colors == XCB_ATOM_NONE) return std::nullopt;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  if (!owner) return std::nullopt;
  const xcb_window_t tray = owner->owner;
  std::free(owner);
  if (tray == XCB_WINDOW_NONE) return std::nullopt;
  // Foreground, error, warning and success, each as red, green and blue from 0 to 65535.
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, tray, colors, XCB_ATOM_CARDINAL, 0, 12), nullptr);
  if (!reply) return std::nullopt;
  std::optional<QColor> out;
  if (reply->format == 32 && xcb_get_property_value_length(reply) >= 3 * 4) {
    const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(reply));
    out = QColor::fromRgba64(static_cast<quint16>(std::min<uint32_t>(v[0], 0xffff)),
                             static_cast<quint16>(std::min<uint32_t>(v[1], 0xffff)),
                             static_cast<quint16>(std::min<uint32_t>(v[2], 0xffff)));
  }
  std::free(reply);
  return out;
}

// Hears a tray take over the screen's tray selection (a panel started or restarted): it announces
// itself with a MANAGER message to the root window, which Qt's connection receives.
class QtStatusItem::TrayWatch final : public QAbstractNativeEventFilter {
 public:
  TrayWatch(xcb_connection_t* c, int screen, QtStatusItem* item)
      : manager_(atom(c, "MANAGER")), selection_(atom(c, traySelection(screen))), item_(item) {
    qApp->installNativeEventFilter(this);
  }
  ~TrayWatch() override { qApp->removeNativeEventFilter(this); }

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) return false;
    const auto* m = static_cast<const xcb_client_message_event_t*>(message);
    if (m->type != manager_ || m->format != 32 || m->data.data32[1] != selection_) return false;
    // Asked once this event is handled, not from inside Qt's dispatch.
    QMetaObject::invokeMethod(
        item_, [item = item_] { item->panelChanged(); }, Qt::QueuedConnection);
    return false;
  }

 private:
  xcb_atom_t manager_;
  xcb_atom_t selection_;
  QtStatusItem* item_;
};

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

QtStatusItem::PanelForeground QtStatusItem::desktopPanelForeground() {
  return []() -> std::optional<QColor> {
    xcb_connection_t* c = qtX11();
    if (!c) return std::nullopt;
    return trayForeground(c, qtX11Screen());
  };
}

QtStatusItem::QtStatusItem(PanelForeground panelForeground)
    : tray_(new QSystemTrayIcon(this)), menu_(new QMenu()), panelForeground_(std::move(panelForeground)) {
  if (panelForeground_) shade_ = shadeForPanel(panelForeground_());
  if (xcb_connection_t* c = qtX11()) trayWatch_ = std::make_unique<TrayWatch>(c, qtX11Screen(), this);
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
  // A new desktop theme may come with new panel colours.
  if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) panelChanged();
  return QObject::eventFilter(watched, event);
}

void QtStatusItem::setIcon(const MenuIcon& icon) {
  icon_ = icon;
  redrawIcon();
  tray_->setToolTip(QString::fromStdString(icon.description));
  if (!tray_->isVisible()) tray_->show();
}

void QtStatusItem::panelChanged() {
  shade_ = shadeForPanel(panelForeground_ ? panelForeground_() : std::nullopt);
  redrawIcon();
}

void QtStatusItem::redrawIcon() {
  const QColor color = shadeColor(shade_);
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
