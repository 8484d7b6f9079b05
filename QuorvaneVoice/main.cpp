// The process entry: builds the Qt application, installs the desktop's implementations of the ports,
// and runs the application's delegate until the user quits or the session ends the program.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "dictation/AppDelegate.h"
#include "platform/linux/AtspiAccessibility.h"
#include "platform/linux/BeastWebSocket.h"
#include "platform/linux/CanberraSounds.h"
#include "platform/linux/ChildDocumentText.h"
#include "platform/linux/CurlTransport.h"
#include "platform/linux/Installation.h"
#include "platform/linux/JournaldLogger.h"
#include "platform/linux/NullPorts.h"
#include "platform/linux/PocketSphinxRecognizer.h"
#include "platform/linux/PulseAudioInput.h"
#include "platform/linux/SecretServiceStore.h"
#include "platform/linux/X11Display.h"
#include "platform/linux/X11DragWatch.h"
#include "platform/linux/X11EventTaps.h"
#include "platform/linux/X11KeyMonitor.h"
#include "platform/linux/X11KeyPoster.h"
#include "platform/linux/X11Workspace.h"
#include "platform/linux/XdgStores.h"
#include "platform/qt/DBusVoiceLink.h"
#include "platform/qt/QtFdWatch.h"
#include "platform/qt/QtMainLoop.h"
#include "platform/qt/QtPanels.h"
#include "platform/qt/QtPasteboard.h"
#include "platform/qt/QtStatusItem.h"
#include "platform/qt/QtSystemSettings.h"
#include "platform/qt/QtTextMeasurer.h"
#include "platform/qt/QtWindows.h"
#include "platform/qt/QtWorkspace.h"
#include "ports/Platform.h"
#include "stores/Settings.h"

#ifndef QV_APP_ID
#define QV_APP_ID "com.quorvane.voice"
#endif

namespace {

// Where this program is installed: what "Open at login" starts.
std::filesystem::path ownExecutable() { return qv::Installation::executable(); }

// Ctrl+C and the session's TERM arrive on a signalfd read by the Qt loop, so they end the program
// through the same orderly path as the menu's Quit. Blocked before any thread starts, so no other
// thread takes them.
int stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

// "--settings" (the desktop entry's Settings action) opens the settings window, in this start or in
// the copy already running.
bool settingsAsked(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--settings") == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qv;
  const std::string appId = QV_APP_ID;
  const bool testCopy = TestCopy::isOn(appId);
  const int stopFd = stopSignals();

  QApplication app(argc, argv);
  QApplication::setApplicationName(testCopy ? "Quorvane Voice Next" : "Quorvane Voice");
  QGuiApplication::setDesktopFileName(QString::fromStdString(appId));
  // The program lives in the tray: closing its windows never ends it.
  QApplication::setQuitOnLastWindowClosed(false);

  installLogger(std::make_shared<JournaldLogger>());

  // The bus name of this copy doubles as the lock against a second start. A second start is how a
  // user without a tray gets back to the program: the running copy brings its settings window up.
  auto link = std::make_shared<DBusVoiceLink>(QDBusConnection::sessionBus());
  if (QDBusConnection::sessionBus().isConnected()) {
    if (!link->claim(appId)) {
      if (DBusVoiceLink::showSettingsOf(QDBusConnection::sessionBus(), appId)) {
        std::fprintf(stderr, "Quorvane Voice%s is already running: its settings window is in front.\n",
                     testCopy ? " (test copy)" : "");
        return 0;
      }
      std::fprintf(stderr, "Quorvane Voice%s is already running (%s is taken on the session bus).\n",
                   testCopy ? " (test copy)" : "", appId.c_str());
      return 1;
    }
  } else {
    errorLog("no session bus: the toggle for desktop shortcuts is off and a second start is not prevented");
  }

  QtMainLoop loop(&app);
  installMainLoop(&loop);

  Platform ports;
  // "-quorvaneServer URL" and the like override a stored preference for this run only.
  ports.defaults = std::make_shared<ArgumentDefaults>(
      std::make_shared<JsonFileDefaults>(JsonFileDefaults::defaultFile(appId)), argc, argv);
  ports.paths = std::make_shared<XdgPaths>();
  ports.bundle = std::make_shared<CompiledBundle>(appId);
  ports.loginItems = std::make_shared<XdgAutostart>(appId, ownExecutable());
  ports.http = std::make_shared<CurlTransport>();
  ports.secrets = std::make_shared<SecretServiceStore>(
      FileSecretStore::folder(XdgPaths().applicationSupport(), testCopy), appId);
  ports.documents = std::make_shared<ChildDocumentText>();
  // Keys, typing and the application in front on X11; without an X server (Wayland alone) the
  // stand-ins below stay.
  auto x11 = X11Display::open(&watchFd);
  ports.workspace = std::make_shared<QtWorkspace>();
  if (x11) ports.workspace = std::make_shared<X11Workspace>(x11, ports.workspace);
  ports.sounds = std::make_shared<CanberraSounds>(CanberraSounds::bundledFolder(), appId);
  ports.voiceLink = link;
  ports.audio = std::make_shared<PulseAudioInput>();
  ports.speech = std::make_shared<PocketSphinxRecognizer>();
  ports.webSockets = std::make_shared<BeastWebSocketClient>();
  ports.systemSettings = std::make_shared<QtSystemSettings>();
  auto measurer = std::make_shared<QtTextMeasurer>();
  ports.textMeasurer = measurer;
  ports.panels = std::make_shared<QtPanels>(measurer);
  ports.windows = std::make_shared<QtWindows>();
  if (x11) {
    auto taps = std::make_shared<X11EventTaps>(x11);
    ports.eventTaps = taps;
    ports.keyMonitor = std::make_shared<X11KeyMonitor>(x11, taps);
    ports.keyPoster = std::make_shared<X11KeyPoster>(x11);
  } else {
    ports.keyMonitor = std::make_shared<NullKeyMonitor>();
    ports.eventTaps = std::make_shared<NullEventTaps>();
    ports.keyPoster = std::make_shared<NullKeyPoster>();
  }
  // The focused field through the accessibility bus, looked for in the application of the active
  // window; without the bus the caret wing and in-place corrections stay off.
  AtspiAccessibility::FrontPid frontPid;
  if (x11) {
    frontPid = [x11]() -> std::optional<int32_t> {
      const XId active = x11->activeWindow();
      if (!active) return std::nullopt;
      return x11->windowPid(active);
    };
  }
  ports.accessibility = AtspiAccessibility::open(std::move(frontPid));
  if (!ports.accessibility) ports.accessibility = std::make_shared<NullAccessibility>();
  ports.dragWatch = X11DragWatch::open(watchFd);
  if (!ports.dragWatch) ports.dragWatch = std::make_shared<NullDragWatch>();
  ports.pasteboard = QtPasteboard::clipboardWithPrimary();
  installPlatform(std::move(ports));

  QSocketNotifier stopNotifier(stopFd, QSocketNotifier::Read);
  QObject::connect(&stopNotifier, &QSocketNotifier::activated, &app, [stopFd] {
    signalfd_siginfo info;
    while (::read(stopFd, &info, sizeof info) == sizeof info) {
    }
    QCoreApplication::quit();
  });

  int code = 0;
  {
    auto delegate = AppDelegate::create(AppDelegate::Services::fromPlatform(
        std::make_shared<QtStatusBar>(), [] { QCoreApplication::quit(); }));
    Subscription showSettings = link->onShowSettings([&delegate] { delegate->openSettings(); });
    // Launching has finished once the loop runs.
    const bool openSettings = settingsAsked(argc, argv);
    QTimer::singleShot(0, &app, [&delegate, openSettings] {
      delegate->applicationDidFinishLaunching();
      if (openSettings) delegate->openSettings();
    });
    std::printf("Quorvane Voice%s is running (%s). Quit from its tray menu or with Ctrl+C.\n",
                testCopy ? " (test copy)" : "", appId.c_str());
    std::fflush(stdout);
    code = app.exec();
    delegate->applicationWillTerminate();
    link->flush();
  }
  // The ports that are Qt objects go before the application object does.
  installPlatform(Platform{});
  installMainLoop(nullptr);
  ::close(stopFd);
  return code;
}
