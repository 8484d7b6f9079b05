#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>
#include <memory>
#include <string>
#include <vector>

#include "dictation/AppDelegate.h"
#include "platform/qt/QtStatusItem.h"

namespace qv {
namespace {

// A menu's delegate that hands out whatever the test puts in `items` and records each choice.
class ListDelegate final : public MenuDelegate {
 public:
  std::vector<MenuItem> items;
  std::vector<MenuItem> chosen;
  int asked = 0;

  void menuNeedsUpdate(Menu& menu) override {
    ++asked;
    menu.items = items;
  }
  void perform(const MenuItem& item) override { chosen.push_back(item); }
};

void settle() {
  for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// The menu as the tray shows it: titles, "---" for separators, "[x]" after disabled lines, the
// shortcut after a tab.
std::vector<std::string> shown(const QMenu* menu) {
  std::vector<std::string> out;
  for (QAction* a : menu->actions()) {
    if (a->isSeparator()) {
      out.push_back("---");
      continue;
    }
    std::string line = a->text().toStdString();
    if (!a->shortcut().isEmpty())
      line += "\t" + a->shortcut().toString(QKeySequence::NativeText).toStdString();
    if (!a->isEnabled()) line += " [x]";
    out.push_back(line);
  }
  return out;
}

QAction* find(const QMenu* menu, const QString& text) {
  for (QAction* a : menu->actions()) {
    if (a->text() == text) return a;
  }
  return nullptr;
}

MenuItem copyItem(const std::string& title, const std::string& text) {
  MenuItem item = MenuItem::command(title, MenuAction::copyEntry);
  item.represented = text;
  item.toolTip = text;
  return item;
}

class QtStatusItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate->items = {
        MenuItem::info("Hold Right Alt and talk"),
        MenuItem::info("12 words today"),
        MenuItem::separatorItem(),
        MenuItem::command("Paste Last Again", MenuAction::pasteLast),
        copyItem("Copy Last: Fish & chips", "Fish & chips\nfor two"),
        MenuItem::separatorItem(),
        MenuItem::command("Settings…", MenuAction::openSettings, ","),
        MenuItem::command("Quit Quorvane Voice", MenuAction::quit, "q"),
    };
    MenuItem recent = MenuItem::info("Recent (click to copy)");
    recent.enabled = true;
    recent.submenu = {copyItem("one", "one"), copyItem("two", "two\ntwo"), MenuItem::separatorItem(),
                      MenuItem::command("Clear History", MenuAction::clearHistory)};
    delegate->items.insert(delegate->items.begin() + 5, recent);
  }

  std::shared_ptr<ListDelegate> delegate = std::make_shared<ListDelegate>();
  QtStatusItem item;
};

TEST_F(QtStatusItemTest, TheMenuShowsTheDelegatesItemsWithLinuxKeyNames) {
  item.setMenu(delegate);
  EXPECT_EQ(shown(item.menu()), (std::vector<std::string>{
                                    "Hold Right Alt and talk [x]",
                                    "12 words today [x]",
                                    "---",
                                    "Paste Last Again",
                                    "Copy Last: Fish && chips",  // a plain "&", not a mnemonic
                                    "Recent (click to copy)",
                                    "---",
                                    "Settings…\tCtrl+,",
                                    "Quit Quorvane Voice\tCtrl+Q",
                                }));
  QAction* recent = find(item.menu(), "Recent (click to copy)");
  ASSERT_TRUE(recent && recent->menu());
  EXPECT_EQ(shown(recent->menu()), (std::vector<std::string>{"one", "two", "---", "Clear History"}));
  EXPECT_EQ(recent->menu()->actions()[1]->toolTip(), "two\ntwo");
}

TEST_F(QtStatusItemTest, AChoiceHandsTheItemBackAfterTheMenuIsDoneWithIt) {
  item.setMenu(delegate);
  QAction* recent = find(item.menu(), "Recent (click to copy)");
  ASSERT_TRUE(recent && recent->menu());
  recent->menu()->actions()[1]->trigger();
  EXPECT_TRUE(delegate->chosen.empty());  // not from inside the menu's own signal
  settle();
  ASSERT_EQ(delegate->chosen.size(), 1u);
  EXPECT_EQ(delegate->chosen[0], copyItem("two", "two\ntwo"));

  // A command that changes the menu (clearing the history) rebuilds it without harm.
  delegate->items.resize(2);
  find(item.menu(), "Quit Quorvane Voice")->trigger();
  item.menuChanged();
  settle();
  ASSERT_EQ(delegate->chosen.size(), 2u);
  EXPECT_EQ(delegate->chosen[1].action, MenuAction::quit);
  EXPECT_EQ(item.menu()->actions().size(), 2);
  EXPECT_TRUE(item.menu()->findChildren<QMenu*>().empty());  // the old submenu went with it
}

TEST_F(QtStatusItemTest, TheMenuIsRefilledOnOpeningAndOnceForARunOfChanges) {
  item.setMenu(delegate);
  const int asked = delegate->asked;
  delegate->items = {MenuItem::info("7 words today")};
  item.menuChanged();
  item.menuChanged();
  item.menuChanged();
  settle();
  EXPECT_EQ(delegate->asked, asked + 1);
  EXPECT_EQ(shown(item.menu()), (std::vector<std::string>{"7 words today [x]"}));

  delegate->items = {MenuItem::info("8 words today")};
  Q_EMIT item.menu()->aboutToShow();
  EXPECT_EQ(shown(item.menu()), (std::vector<std::string>{"8 words today [x]"}));

  // Once the delegate is gone the menu is empty.
  delegate.reset();
  Q_EMIT item.menu()->aboutToShow();
  EXPECT_TRUE(item.menu()->actions().empty());
}

// Counts the pixels of `image` close to `color`.
int pixelsOf(const QImage& image, const QColor& color) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      QColor c = image.pixelColor(x, y);
      if (c.alpha() > 200 && std::abs(c.red() - color.red()) < 40 &&
          std::abs(c.green() - color.green()) < 40 && std::abs(c.blue() - color.blue()) < 40)
        ++n;
    }
  }
  return n;
}

TEST(QtMenuIconTest, TheWingIsPaintedInsideTheSquareAndGrowsWithTheVoice) {
  const MenuIcon rest = Wing::menuIcon({});
  const MenuIcon loud = Wing::menuIcon(std::vector<float>(7, 1.0f));
  for (int side : {16, 22, 48}) {
    SCOPED_TRACE(side);
    QImage quiet = paintMenuIcon(rest, side, Qt::black);
    QImage busy = paintMenuIcon(loud, side, Qt::black);
    ASSERT_EQ(quiet.size(), QSize(side, side));
    int still = pixelsOf(quiet, Qt::black);
    EXPECT_GT(still, 0);
    EXPECT_GT(pixelsOf(busy, Qt::black), still);
    // Every feather lies inside the picture: the scaled icon is centred with its whole width.
    EXPECT_EQ(quiet.pixelColor(0, 0).alpha(), 0);
    EXPECT_EQ(quiet.pixelColor(side - 1, side - 1).alpha(), 0);
  }
}

TEST(QtMenuIconTest, TheIconFollowsThePanelsTextColour) {
  const QPalette original = QApplication::palette();
  QtStatusItem item;
  item.setIcon(Wing::menuIcon(std::vector<float>(7, 0.5f)));
  EXPECT_EQ(item.tray()->toolTip(), "Quorvane Voice");
  for (const QColor& text : {QColor(Qt::white), QColor(Qt::black)}) {
    SCOPED_TRACE(text.name().toStdString());
    QPalette palette = original;
    palette.setColor(QPalette::WindowText, text);
    QApplication::setPalette(palette);
    settle();
    QImage drawn = item.tray()->icon().pixmap(22, 22).toImage();
    EXPECT_GT(pixelsOf(drawn, text), 0);
  }
  QApplication::setPalette(original);
}

}  // namespace
}  // namespace qv
