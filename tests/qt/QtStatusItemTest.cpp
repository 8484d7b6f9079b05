#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPalette>
#include <QProcess>
#include <QSystemTrayIcon>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "PrivateDisplay.h"
#include "Screenshots.h"
#include "dictation/AppDelegate.h"
#include "platform/qt/QtStatusItem.h"
#include "support/Spin.h"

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

// How the opaque pixels of the drawn tray icon look: the number of them that are light and dark.
struct Shades {
  int light = 0;
  int dark = 0;
};
Shades shadesOf(const QIcon& icon) {
  Shades out;
  const QImage image = icon.pixmap(22, 22).toImage();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      if (c.alpha() < 200) continue;
      if (c.lightness() > 200) ++out.light;
      if (c.lightness() < 80) ++out.dark;
    }
  }
  return out;
}

// Most panels are dark, and the application's own colours say nothing about the panel: without word
// from the desktop the icon is light, whatever the palette.
TEST(QtMenuIconTest, TheIconIsLightWhenTheDesktopSaysNothingAboutThePanel) {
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
    const Shades drawn = shadesOf(item.tray()->icon());
    EXPECT_GT(drawn.light, 0);
    EXPECT_EQ(drawn.dark, 0);
  }
  QApplication::setPalette(original);
}

TEST(QtMenuIconTest, TheShadeFollowsThePanelsForegroundColour) {
  EXPECT_EQ(shadeForPanel(std::nullopt), IconShade::light);
  EXPECT_EQ(shadeForPanel(QColor(0xee, 0xee, 0xec)), IconShade::light) << "a dark panel's light text";
  EXPECT_EQ(shadeForPanel(QColor(0x2e, 0x34, 0x36)), IconShade::dark) << "a light panel's dark text";
  EXPECT_GT(shadeColor(IconShade::light).lightness(), 200);
  EXPECT_LT(shadeColor(IconShade::dark).lightness(), 80);
}

// The icon as the tray shows it, on a dark panel and on a light one: at 22 pixels, at rest and
// listening, and the 48-pixel drawing enlarged.
TEST(QtMenuIconTest, Screenshot) {
  struct Panel {
    QColor background;
    QColor text;
  };
  const Panel panels[] = {{QColor(0x24, 0x24, 0x24), QColor(0xff, 0xff, 0xff)},
                          {QColor(0xf6, 0xf5, 0xf4), QColor(0x2e, 0x34, 0x36)}};
  QImage picture(2 * 140, 100, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&picture);
  int x = 0;
  for (const Panel& panel : panels) {
    QtStatusItem item([&] { return std::optional<QColor>(panel.text); });
    item.setIcon(Wing::menuIcon({}));
    const QImage at22 = item.tray()->icon().pixmap(22, 22).toImage();
    p.fillRect(QRect(x, 0, 140, 100), panel.background);
    p.drawImage(QPoint(x + 10, 10), at22);
    p.drawImage(QRect(x + 40, 6, 88, 88), item.tray()->icon().pixmap(48, 48).toImage());
    item.setIcon(Wing::menuIcon(std::vector<float>(7, 0.8f)));
    p.drawImage(QPoint(x + 10, 40), item.tray()->icon().pixmap(22, 22).toImage());
    x += 140;
  }
  p.end();
  test::screenshot(picture, QStringLiteral("tray-icon-on-dark-and-light-panels"));
}

// --- What an XEmbed tray says about its panel, on an X server of the test's own.

constexpr char trayDisplayVariable[] = "QV_TRAY_ON_DISPLAY";

TEST(QtTrayShadeTest, OnItsOwnXDisplay) {
  test::runOnPrivateDisplay(trayDisplayVariable, QStringLiteral("QtTrayShadeX11Test.*"));
}

xcb_atom_t internAtom(xcb_connection_t* c, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

// A panel's tray as another client: a window that owns the screen's tray selection, says its icons'
// foreground colour when given one, and announces itself to the root window as trays do.
class FakeTray {
 public:
  explicit FakeTray(std::optional<QColor> foreground) : c_(xcb_connect(nullptr, &screenNumber_)) {
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    if (foreground) {
      // Foreground, error, warning, success: only the first matters here.
      std::vector<uint32_t> colors(12, 0);
      colors[0] = static_cast<uint32_t>(foreground->red()) * 257;
      colors[1] = static_cast<uint32_t>(foreground->green()) * 257;
      colors[2] = static_cast<uint32_t>(foreground->blue()) * 257;
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, internAtom(c_, "_NET_SYSTEM_TRAY_COLORS"),
                          XCB_ATOM_CARDINAL, 32, static_cast<uint32_t>(colors.size()), colors.data());
    }
    const xcb_atom_t selection = internAtom(c_, "_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber_));
    xcb_set_selection_owner(c_, window_, selection, XCB_CURRENT_TIME);
    xcb_client_message_event_t manager{};
    manager.response_type = XCB_CLIENT_MESSAGE;
    manager.format = 32;
    manager.window = screen->root;
    manager.type = internAtom(c_, "MANAGER");
    manager.data.data32[0] = XCB_CURRENT_TIME;
    manager.data.data32[1] = selection;
    manager.data.data32[2] = window_;
    xcb_send_event(c_, 0, screen->root, XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&manager));
    sync();
  }
  ~FakeTray() { xcb_disconnect(c_); }
  FakeTray(const FakeTray&) = delete;
  FakeTray& operator=(const FakeTray&) = delete;

 private:
  // Waits until the server has handled all of the above.
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  int screenNumber_ = 0;
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
};

class QtTrayShadeX11Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv(trayDisplayVariable)) GTEST_SKIP() << "runs inside QtTrayShadeTest.OnItsOwnXDisplay";
  }
};

struct PanelCase {
  const char* name;
  bool tray;
  std::optional<QColor> foreground;
  IconShade shade;
};

TEST_F(QtTrayShadeX11Test, TheIconIsDrawnForThePanelTheTraySays) {
  for (const PanelCase& c : std::vector<PanelCase>{
           {"no tray", false, std::nullopt, IconShade::light},
           {"a tray that says nothing", true, std::nullopt, IconShade::light},
           {"a light panel", true, QColor(0x2e, 0x34, 0x36), IconShade::dark},
           {"a dark panel", true, QColor(0xff, 0xff, 0xff), IconShade::light},
       }) {
    SCOPED_TRACE(c.name);
    std::optional<FakeTray> tray;
    if (c.tray) tray.emplace(c.foreground);
    QtStatusItem item;
    item.setIcon(Wing::menuIcon(std::vector<float>(7, 0.5f)));
    EXPECT_EQ(item.shade(), c.shade);
    const Shades drawn = shadesOf(item.tray()->icon());
    EXPECT_GT(c.shade == IconShade::light ? drawn.light : drawn.dark, 0);
    EXPECT_EQ(c.shade == IconShade::light ? drawn.dark : drawn.light, 0);
  }
}

// A panel that starts after the program (or restarts with another theme) announces its tray, and the
// icon is drawn again for it.
TEST_F(QtTrayShadeX11Test, ATrayThatComesLaterIsHeard) {
  QtStatusItem item;
  item.setIcon(Wing::menuIcon({}));
  EXPECT_EQ(item.shade(), IconShade::light);
  {
    FakeTray lightPanel(QColor(0x2e, 0x34, 0x36));
    EXPECT_TRUE(test::spinUntil([&] { return item.shade() == IconShade::dark; }, 10));
    EXPECT_GT(shadesOf(item.tray()->icon()).dark, 0);
  }
  FakeTray darkPanel(QColor(0xee, 0xee, 0xec));
  EXPECT_TRUE(test::spinUntil([&] { return item.shade() == IconShade::light; }, 10));
  EXPECT_EQ(shadesOf(item.tray()->icon()).dark, 0);
}

}  // namespace
}  // namespace qv
