#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <memory>
#include <vector>

#include "platform/StatusItem.h"

class QColor;
class QMenu;
class QSystemTrayIcon;

namespace qv {

// The wing icon painted for a tray: the icon's shapes scaled to fit a square of `side` pixels, filled
// with `color`, on a transparent background.
QImage paintMenuIcon(const MenuIcon& icon, int side, const QColor& color);

// The program's item in the desktop's tray, on QSystemTrayIcon (a StatusNotifierItem where a host
// answers on the session bus, the XEmbed tray elsewhere). The menu is filled from the delegate each
// time it opens and whenever the delegate says its content changed, since not every tray asks
// before it shows a menu. Trays do not tint icons, so the icon is drawn in the panel's text colour
// and drawn again when the palette changes. Main thread only.
class QtStatusItem final : public QObject, public StatusItem {
  Q_OBJECT
 public:
  QtStatusItem();
  ~QtStatusItem() override;

  void setIcon(const MenuIcon& icon) override;
  void setMenu(std::weak_ptr<MenuDelegate> delegate) override;
  void menuChanged() override;

  // What the tray shows, for tests.
  QMenu* menu() const { return menu_; }
  QSystemTrayIcon* tray() const { return tray_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void rebuild();
  void fill(QMenu* menu, const std::vector<MenuItem>& items);
  void redrawIcon();

  QSystemTrayIcon* tray_;
  QMenu* menu_;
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
