#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "ports/StatusItem.h"

class QMenu;
class QSystemTrayIcon;
struct xcb_connection_t;

namespace qv {

// The wing icon painted for a tray: the icon's shapes scaled to fit a square of `side` pixels, filled
// with `color`, on a transparent background.
QImage paintMenuIcon(const MenuIcon& icon, int side, const QColor& color);

// Trays show pixmaps as they are, so the icon comes in the two shades of a symbolic icon theme: light
// for dark panels, dark for light ones.
enum class IconShade { light, dark };
QColor shadeColor(IconShade shade);
// The shade for a panel whose tray draws its own icons in `foreground`. Without word from the panel
// the icon is light: most panels are dark.
IconShade shadeForPanel(const std::optional<QColor>& foreground);
// The foreground colour an XEmbed tray on `screen` gives its icons (the first colour of
// _NET_SYSTEM_TRAY_COLORS on the owner of _NET_SYSTEM_TRAY_S<screen>); none without a tray or when it
// gives none. A StatusNotifierItem host says nothing of the kind.
std::optional<QColor> trayForeground(xcb_connection_t* connection, int screen);

// The program's item in the desktop's tray, on QSystemTrayIcon (a StatusNotifierItem where a host
// answers on the session bus, the XEmbed tray elsewhere). The menu is filled from the delegate each
// time it opens and whenever the delegate says its content changed, since not every tray asks
// before it shows a menu. The icon is drawn in the shade for the panel, asked of `panelForeground`
// (by default, the XEmbed tray of Qt's own X connection) when the item is made, when a tray takes
// over the screen's tray selection and when the desktop's palette changes. Main thread only.
class QtStatusItem final : public QObject, public StatusItem {
  Q_OBJECT
 public:
  using PanelForeground = std::function<std::optional<QColor>()>;
  explicit QtStatusItem(PanelForeground panelForeground = desktopPanelForeground());
  ~QtStatusItem() override;

  // What the desktop's XEmbed tray says, on X11; nothing elsewhere.
  static PanelForeground desktopPanelForeground();

  void setIcon(const MenuIcon& icon) override;
  void setMenu(std::weak_ptr<MenuDelegate> delegate) override;
  void menuChanged() override;

  // Asks for the panel's colour again and redraws the icon in its shade.
  void panelChanged();
  IconShade shade() const { return shade_; }

  // What the tray shows, for tests.
  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* tray() const { return tray_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  class TrayWatch;

  void rebuild();
  void fill(QMenu* menu, const std::vector<MenuItem>& items);
  void redrawIcon();

  QSystemTrayIcon* tray_;
  QMenu* menu_;
  PanelForeground panelForeground_;
  IconShade shade_ = IconShade::light;
  std::unique_ptr<TrayWatch> trayWatch_;
  std::weak_ptr<MenuDelegate> delegate_;
  MenuIcon icon_;
  bool rebuildPending_ = false;
};

class QtStatusBar final : public StatusBar {
 public:
  // Says once in the log when the desktop has no tray: the program stays usable through its keys,
  // its windows and the session-bus toggle.
  std::shared_ptr<StatusItem> makeItem() override;
};

}  // namespace qv
