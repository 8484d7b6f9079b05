#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/Workspace.h"

namespace qv {

// The picture in the menu bar: filled rectangles on a transparent image, y growing downwards. The
// desktop tints it for light and dark bars, so only the shapes matter.
struct MenuIcon {
  Size size;
  std::vector<Rect> filled;
  // The level bands the shapes were drawn for; empty for the wing at rest.
  std::vector<float> bands;
  // What screen readers say for the icon.
  std::string description;

  bool operator==(const MenuIcon&) const = default;
};

// What choosing a menu item does; the menu's delegate carries it out.
enum class MenuAction { none, pasteLast, copyEntry, clearHistory, openSettings, openSignIn, quit };

// One line of the menu: a command, a line of information, a submenu or a separator.
struct MenuItem {
  std::string title;
  // The key that chooses it while the menu is open (with the desktop's command modifier); empty for none.
  std::string keyEquivalent;
  MenuAction action = MenuAction::none;
  // Greyed out lines are information only.
  bool enabled = false;
  // The text the action works on.
  std::optional<std::string> represented;
  std::optional<std::string> toolTip;
  std::vector<MenuItem> submenu;
  bool separator = false;

  // A command; enabled.
  static MenuItem command(std::string title, MenuAction action, std::string keyEquivalent = {}) {
    MenuItem item;
    item.title = std::move(title);
    item.action = action;
    item.keyEquivalent = std::move(keyEquivalent);
    item.enabled = true;
    return item;
  }
  // A line without an action, shown greyed out.
  static MenuItem info(std::string title) {
    MenuItem item;
    item.title = std::move(title);
    return item;
  }
  static MenuItem separatorItem() {
    MenuItem item;
    item.separator = true;
    return item;
  }

  bool operator==(const MenuItem&) const = default;
};

// The items of one menu, in order.
struct Menu {
  std::vector<MenuItem> items;
};

// Fills the menu each time it is about to open and carries out what was chosen. Main thread only.
class MenuDelegate {
 public:
  virtual ~MenuDelegate() = default;
  // The menu is about to open: `menu` is to be filled anew.
  virtual void menuNeedsUpdate(Menu& menu) = 0;
  // The user chose `item`, one of those last filled in (or of their submenus), with an action.
  virtual void perform(const MenuItem& item) = 0;
};

// The program's one item in the desktop's menu bar (the system tray on Linux): an icon that opens a
// menu. Main thread only.
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // Replaces the icon.
  virtual void setIcon(const MenuIcon& icon) = 0;
  // Attaches the menu. The item asks `delegate` for the items each time the menu opens and hands the
  // chosen item back; it holds the delegate weakly and shows an empty menu once it is gone.
  virtual void setMenu(std::weak_ptr<MenuDelegate> delegate) = 0;
  // What the menu shows has changed. Desktops that show a menu without asking for it first get the
  // new items at once; elsewhere the next opening asks anyway.
  virtual void menuChanged() = 0;
};

class StatusBar {
 public:
  virtual ~StatusBar() = default;
  // Adds a square item to the bar; it stays there while the returned item lives.
  virtual std::shared_ptr<StatusItem> makeItem() = 0;
};

}  // namespace qv
