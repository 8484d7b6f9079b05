/*
 * Checks how the Qt platform code turns Qt's top-left coordinates into the core's bottom-left
 * ones, what the workspace reports and opens, when it notices waking, and which command opens a
 * desktop's settings page. Tables of cases drive the conversion, the addresses and the commands.
 * Tests that need no system bus hand QtWorkspace a connection name that was never opened, while
 * the wake test starts a private bus and plays logind on it. UrlCatcher is a QObject declared in a
 * source file, so its generated moc file has to be included at the end.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCursor>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>
#include <string>
#include <vector>

#include "PrivateBus.h"
#include "platform/qt/QtGeometry.h"
#include "platform/qt/QtSystemSettings.h"
#include "platform/qt/QtWorkspace.h"

namespace qv {
namespace {

// The core's origin for a primary screen with Qt geometry `primary`: its bottom-left corner.
QPointF originOf(const QRectF& primary) { return {primary.x(), primary.y() + primary.height()}; }

TEST(ScreenCoordinatesTest, QtsTopLeftRectanglesBecomeTheCoresBottomLeftOnesAndBack) {
  const QRectF primary(0, 0, 1280, 800);
  struct Case {
    const char* name;
    QRectF qt;
    // The primary screen's Qt geometry, from which `originOf` takes the point where the core's
    // axes start.
    QRectF primary;
    Rect core;
  };
  // With the origin at (ox, oy), x becomes x - ox and y becomes oy - (y + height). The pill gives
  // 800 - (700 + 50) = 50. The taller screen gives 800 - (-100 + 1000) = -100, so it reaches below
  // the primary's bottom edge, and the screen above starts at 800 - 0 = 800.
  const std::vector<Case> cases = {
      {"the primary screen itself", primary, primary, {0, 0, 1280, 800}},
      {"a panel's strip at the top", QRectF(0, 0, 1280, 32), primary, {0, 768, 1280, 32}},
      {"a pill near the bottom", QRectF(540, 700, 200, 50), primary, {540, 50, 200, 50}},
      {"a screen to the right, taller", QRectF(1280, -100, 1000, 1000), primary, {1280, -100, 1000, 1000}},
      {"a screen above", QRectF(0, -900, 1600, 900), primary, {0, 800, 1600, 900}},
      {"a primary screen not at Qt's origin",
       QRectF(1920, 0, 1280, 800),
       QRectF(1920, 0, 1280, 800),
       {0, 0, 1280, 800}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(QtGeometry::fromQt(c.qt, originOf(c.primary)), c.core);
    EXPECT_EQ(QtGeometry::toQt(c.core, originOf(c.primary)), c.qt);
  }
  // Points: the top-left pixel row of the primary screen is at the core's top.
  EXPECT_EQ(QtGeometry::fromQt(QPointF(10, 0), originOf(primary)), (Point{10, 800}));
  // A point has no height to take off, so y is simply 800 - 800 = 0 here and 800 - 600 = 200 on
  // the next line.
  EXPECT_EQ(QtGeometry::fromQt(QPointF(10, 800), originOf(primary)), (Point{10, 0}));
  EXPECT_EQ(QtGeometry::toQt(Point{10, 600}, originOf(primary)), QPointF(10, 200));
}

TEST(QtWorkspaceTest, ScreensAndThePointerInTheCoresCoordinates) {
  // A QDBusConnection made from a name nobody has connected is a disconnected one, so screens and
  // the pointer have to work without the bus.
  QtWorkspace workspace{QDBusConnection(QStringLiteral("qv-test-no-system-bus"))};
  QScreen* primary = QGuiApplication::primaryScreen();
  ASSERT_NE(primary, nullptr);
  std::vector<Workspace::Screen> screens = workspace.screens();
  ASSERT_EQ(screens.size(), size_t(QGuiApplication::screens().size()));
  const QRect g = primary->geometry();
  // The primary screen comes first and starts at (0, 0) wherever Qt places it, because its own
  // bottom-left corner is the origin.
  EXPECT_EQ(screens[0].frame, (Rect{0, 0, double(g.width()), double(g.height())}));
  EXPECT_EQ(workspace.mainScreen(), screens[0]);

  QCursor::setPos(primary, g.x() + 100, g.y() + 40);
  QCoreApplication::processEvents();
  // The pointer was put 40 below the top edge, which is height - 40 above the bottom one.
  EXPECT_EQ(workspace.mouseLocation(), (Point{100, double(g.height() - 40)}));
  EXPECT_EQ(workspace.screenUnderMouse(), screens[0]);

  EXPECT_EQ(workspace.frontmostApplication(), std::nullopt);
  EXPECT_FALSE(workspace.activate(RunningApplication{"org.example", 1, "Example"}));
}

// Takes the URLs QDesktopServices would open.
class UrlCatcher : public QObject {
  Q_OBJECT
 public:
  std::vector<QUrl> opened;
 public Q_SLOTS:
  // QDesktopServices finds this by the name given to setUrlHandler, so it must stay a slot called
  // `open` that takes a QUrl.
  void open(const QUrl& url) { opened.push_back(url); }
};

TEST(QtWorkspaceTest, OnlyWebAndMailAddressesAreOpened) {
  UrlCatcher catcher;
  QDesktopServices::setUrlHandler("https", &catcher, "open");
  QDesktopServices::setUrlHandler("http", &catcher, "open");
  // Handled as well, so that a file address that got through would be counted in `opened` instead
  // of reaching the desktop.
  QDesktopServices::setUrlHandler("file", &catcher, "open");
  QDesktopServices::setUrlHandler("mailto", &catcher, "open");
  QtWorkspace workspace{QDBusConnection(QStringLiteral("qv-test-no-system-bus"))};
  struct Case {
    const char* url;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"https://quorvane.com/app?signup", true},
      {"http://127.0.0.1:8790/app", true},
      {"mailto:sam@example.com?subject=Lunch", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    catcher.opened.clear();
    EXPECT_EQ(workspace.openURL(c.url), c.opens);
    EXPECT_EQ(catcher.opened.size(), c.opens ? 1u : 0u);
  }
  // The handlers are global to the process and point at the local `catcher`, so they must come off
  // before it is destroyed.
  QDesktopServices::unsetUrlHandler("https");
  QDesktopServices::unsetUrlHandler("http");
  QDesktopServices::unsetUrlHandler("file");
  QDesktopServices::unsetUrlHandler("mailto");
}

TEST(QtWorkspaceTest, WakingIsLogindsPrepareForSleepEndingAndNothingWithoutTheBus) {
  test::PrivateBus system;
  QDBusConnection logind = system.connect();
  // logind's name is taken on a connection separate from the workspace's, so the signals really
  // travel over the bus.
  ASSERT_TRUE(logind.registerService("org.freedesktop.login1"));
  QtWorkspace workspace(system.connect());
  int wakes = 0;
  Subscription s = workspace.onWake([&] { ++wakes; });

  // logind sends true just before the machine sleeps and false once it is back, so a true and a
  // false together make one wake.
  auto announce = [&](bool sleeping) {
    QDBusMessage m = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                "PrepareForSleep");
    m << sleeping;
    logind.send(m);
  };
  announce(true);
  announce(false);
  // D-Bus signals are delivered by the event loop, so the wait has to keep running it; it gives up
  // after five seconds.
  QElapsedTimer clock;
  clock.start();
  while (wakes == 0 && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(wakes, 1);

  // Someone else on the bus cannot fake a wake.
  QDBusConnection impostor = system.connect();
  QDBusMessage fake = QDBusMessage::createSignal("/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                                 "PrepareForSleep");
  fake << false;
  impostor.send(fake);
  // A genuine pair follows the impostor's message and gives the wait something to end on. The
  // expected total of two is one wake for each pair sent by the owner of logind's name.
  announce(true);
  announce(false);
  clock.restart();
  while (wakes < 2 && clock.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(wakes, 2);

  QtWorkspace alone{QDBusConnection(QStringLiteral("qv-test-no-system-bus"))};
  // Subscribing without a bus must still give back a Subscription, and the count stays where it
  // was.
  Subscription none = alone.onWake([&] { ++wakes; });
  EXPECT_EQ(wakes, 2);
}

TEST(QtSystemSettingsTest, TheDesktopsOwnPagesAndNothingElsewhere) {
  using Command = QtSystemSettings::Command;
  struct Case {
    const char* desktop;
    std::string_view pane;
    std::optional<Command> command;
  };
  // The desktop is a colon-separated list, so "ubuntu:GNOME" counts as GNOME. Case does not matter
  // ("kde"), but an entry has to match as a whole: "GNOME-Flashback-Like" gets no command. A known
  // desktop still gives nothing for a pane it has no page for.
  const std::vector<Case> cases = {
      {"GNOME", SystemSettings::microphonePane, Command{"gnome-control-center", {"microphone"}}},
      {"ubuntu:GNOME", SystemSettings::accessibilityPane,
       Command{"gnome-control-center", {"universal-access"}}},
      {"KDE", SystemSettings::microphonePane, Command{"systemsettings", {"kcm_pulseaudio"}}},
      {"kde", SystemSettings::accessibilityPane, Command{"systemsettings", {"kcm_access"}}},
      {"GNOME", SystemSettings::speechRecognitionPane, std::nullopt},
      {"GNOME-Flashback-Like", SystemSettings::microphonePane, std::nullopt},
      {"XFCE", SystemSettings::microphonePane, std::nullopt},
      {"", SystemSettings::accessibilityPane, std::nullopt},
      {"GNOME", "Privacy_Unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.desktop) + " " + std::string(c.pane));
    EXPECT_EQ(QtSystemSettings::commandFor(c.desktop, c.pane), c.command);
  }
  EXPECT_FALSE(QtSystemSettings("XFCE").open(SystemSettings::microphonePane));
}

}  // namespace
}  // namespace qv

#include "QtWorkspaceTest.moc"
