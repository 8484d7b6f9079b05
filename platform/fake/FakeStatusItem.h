#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ports/StatusItem.h"

namespace qv {

// A menu-bar item that remembers every icon it was given and opens its menu when the test asks.
class FakeStatusItem final : public StatusItem {
 public:
  // Every icon set, oldest first.
  std::vector<MenuIcon> icons;
  std::weak_ptr<MenuDelegate> delegate;
  int menusAttached = 0;
  // How often the delegate said the menu's content changed.
  int menuChanges = 0;

  void setIcon(const MenuIcon& icon) override { icons.push_back(icon); }
  void setMenu(std::weak_ptr<MenuDelegate> d) override {
    delegate = std::move(d);
    ++menusAttached;
  }
  void menuChanged() override { ++menuChanges; }

  // The user clicks the item: the delegate fills the menu, which is kept for `choose`.
  const Menu& open() {
    shown = Menu();
    if (auto d = delegate.lock()) d->menuNeedsUpdate(shown);
    return shown;
  }
  // The user chooses the item of the menu last opened whose title is `title`, looking into submenus
  // too; false when there is no such item or it is greyed out.
  bool choose(const std::string& title) {
    const MenuItem* item = find(shown.items, title);
    if (!item || !item->enabled || item->action == MenuAction::none) return false;
    if (auto d = delegate.lock()) d->perform(*item);
    return true;
  }

  Menu shown;

 private:
  static const MenuItem* find(const std::vector<MenuItem>& items, const std::string& title) {
    for (const auto& item : items) {
      if (!item.separator && item.title == title) return &item;
      if (const MenuItem* inner = find(item.submenu, title)) return inner;
    }
    return nullptr;
  }
};

class FakeStatusBar final : public StatusBar {
 public:
  std::vector<std::shared_ptr<FakeStatusItem>> items;

  std::shared_ptr<StatusItem> makeItem() override {
    items.push_back(std::make_shared<FakeStatusItem>());
    return items.back();
  }
};

}  // namespace qv
