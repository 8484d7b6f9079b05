// The real program on a desktop of the test's own: a private X server with a window manager, a
// private session bus with an unlocked keyring, a private sound server, and a tray host (a
// StatusNotifierWatcher with a registered host, served by this test). It is driven the way a user or
// another program would: its tray menu over D-Bus, the toggle with gdbus, and signals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QList>
#include <QStringList>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "PrivateBus.h"
#include "TempDir.h"
#include "support/Spin.h"
#include "support/SoundServerReady.h"

extern char** environ;

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::soundServerReady;
using test::spinUntil;

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A pipe whose ends stay out of every child but the one they are handed to, numbered above 3 so
// they never collide with the numbers a child is given.
void privatePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  for (int i = 0; i < 2; ++i) {
    int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, 10);
    ::close(fds[i]);
    fds[i] = moved;
  }
}

// A child process with its output in files; ended (TERM, then KILL) with the test.
class Child {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::vector<std::string> env;
    fs::path out = "/dev/null";
    fs::path err = "/dev/null";
    int stdinFd = -1;
    int fd3 = -1;  // becomes the child's file descriptor 3
  };

  explicit Child(const Options& o) : err_(o.err) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (o.stdinFd >= 0)
      posix_spawn_file_actions_adddup2(&actions, o.stdinFd, 0);
    else
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, o.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, o.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, o.fd3, 3);
    std::vector<char*> argv, env;
    for (const auto& a : o.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : o.env) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() { end(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
    return !status_;
  }
  // The exit code once it ended by itself within `seconds`, serving D-Bus meanwhile.
  std::optional<int> waitExit(double seconds) {
    spinUntil([&] { return !running(); }, seconds);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  void end() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    if (!spinUntil([&] { return !running(); }, 3)) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      status_ = status;
    }
  }
  std::string errors() const { return readFile(err_); }
  // What it wrote to stderr apart from its own informational log lines (timings, the band summary),
  // which go there when no journal runs: warnings and errors.
  std::string warnings() const {
    std::istringstream in(errors());
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.starts_with("quorvane-voice [") && line.find("/info] ") != std::string::npos) continue;
      out += line + "\n";
    }
    return out;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  fs::path err_;
};

// The tray host's side: a StatusNotifierWatcher with one registered host, as KDE's panel and GNOME's
// AppIndicator extension run it.
class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  QStringList items() const { return items_; }
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  // The bus name of each registered item.
  QStringList senders;

 public Q_SLOTS:
  void RegisterStatusNotifierItem(const QString& service) {
    const QString sender = message().service();
    senders.append(sender);
    items_.append(service.startsWith(QLatin1Char('/')) ? sender + service : service);
    Q_EMIT StatusNotifierItemRegistered(service);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 Q_SIGNALS:
  void StatusNotifierItemRegistered(const QString& service);
  void StatusNotifierItemUnregistered(const QString& service);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

// One item of a dbusmenu layout.
struct MenuEntry {
  int id = 0;
  QString label;
  bool enabled = true;
  bool separator = false;
  std::vector<MenuEntry> children;
};

MenuEntry readEntry(const QDBusArgument& arg) {
  MenuEntry entry;
  QVariantMap props;
  arg.beginStructure();
  arg >> entry.id >> props;
  arg.beginArray();
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    entry.children.push_back(readEntry(child.variant().value<QDBusArgument>()));
  }
  arg.endArray();
  arg.endStructure();
  entry.label = props.value("label").toString();
  entry.enabled = props.value("enabled", true).toBool();
  entry.separator = props.value("type").toString() == "separator";
  return entry;
}

// The labels of a menu's items, with "---" for separators and " [x]" after disabled lines.
std::vector<std::string> labels(const std::vector<MenuEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (e.separator) {
      out.push_back("---");
      continue;
    }
    out.push_back(e.label.toStdString() + (e.enabled ? "" : " [x]"));
  }
  return out;
}

// Collects the program's State signals.
class StateListener : public QObject {
  Q_OBJECT
 public:
  std::vector<std::pair<bool, QList<double>>> seen;
 public Q_SLOTS:
  void state(bool listening, const QList<double>& bands) { seen.emplace_back(listening, bands); }
};

// The desktop, once for the suite: each test starts its own copies of the program on it.
class Desktop {
 public:
  Desktop() {
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "logs"})
      fs::create_directories(dir.path() / sub);
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    startX();
    busAddress = bus.address().toStdString();
    startKeyring();
    startSoundServer();
    openbox = std::make_unique<Child>(Child::Options{{"openbox", "--sm-disable"},
                                                     environment(),
                                                     dir.path() / "logs/openbox.out",
                                                     dir.path() / "logs/openbox.err"});
    host = bus.connect();
    host.registerObject("/StatusNotifierWatcher", &watcher,
                        QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                            QDBusConnection::ExportAllProperties);
    if (!host.registerService("org.kde.StatusNotifierWatcher")) throw std::runtime_error("no tray host");
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env = {
        "HOME=" + (dir.path() / "home").string(),
        "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
        "XDG_DATA_HOME=" + (dir.path() / "data").string(),
        "XDG_CACHE_HOME=" + (dir.path() / "cache").string(),
        "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string(),
        "LANG=C.UTF-8",
        "GSETTINGS_BACKEND=memory",
        // No system bus: the program must do without logind.
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir.path() / "no-system-bus").string(),
    };
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    if (!busAddress.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + busAddress);
    if (!pulseSocket.empty()) env.push_back("PULSE_SERVER=unix:" + pulseSocket);
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
  }

  // Starts a copy of the program; its output goes to logs/<name>.out and .err.
  std::unique_ptr<Child> start(const char* executable, const std::string& name,
                               std::vector<std::string> arguments = {}) {
    std::vector<std::string> env = environment();
    env.push_back("QT_QPA_PLATFORM=xcb");
    arguments.insert(arguments.begin(), executable);
    return std::make_unique<Child>(Child::Options{std::move(arguments), env, dir.path() / ("logs/" + name + ".out"),
                                                  dir.path() / ("logs/" + name + ".err")});
  }

  // Closes every window of process `pid` as a user does (Alt+F4 in each) and waits until none shows.
  void closeWindowsOf(int pid) {
    run({"sh", "-c",
         "for w in $(xdotool search --onlyvisible --pid " + std::to_string(pid) +
             " 2>/dev/null); do xdotool windowactivate --sync $w key --clearmodifiers alt+F4; done"});
    spinUntil([&] { return visibleWindows(pid, ".*").empty(); }, 5);
  }

  // The ids of the visible windows of process `pid` named `name`.
  std::string visibleWindows(int pid, const std::string& name) {
    const fs::path out = dir.path() / "logs/windows.out";
    Child c({{"xdotool", "search", "--onlyvisible", "--pid", std::to_string(pid), "--name", name}, environment(),
             out, dir.path() / "logs/windows.err"});
    (void)c.waitExit(20);
    return readFile(out);
  }

  // The menu the tray item at `service` exports.
  std::vector<MenuEntry> menu(const QString& service) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout");
    call << 0 << -1 << QStringList();
    QDBusPendingCall pending = host.asyncCall(call);
    spinUntil([&] { return pending.isFinished(); });
    QDBusMessage reply = pending.reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) return {};
    return readEntry(reply.arguments().at(1).value<QDBusArgument>()).children;
  }

  // Clicks the item labelled `label` of that menu; false when there is none.
  bool click(const QString& service, const QString& label) {
    for (const MenuEntry& e : menu(service)) {
      if (e.label != label) continue;
      QDBusMessage call =
          QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", "Event");
      call << e.id << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QString())) << 0u;
      QDBusPendingCall pending = host.asyncCall(call);
      spinUntil([&] { return pending.isFinished(); });
      return !pending.isError();
    }
    return false;
  }

  // Runs a command to its end, serving D-Bus meanwhile; its exit code.
  int run(std::vector<std::string> argv) {
    Child c({std::move(argv), environment(), dir.path() / "logs/run.out", dir.path() / "logs/run.err"});
    return c.waitExit(20).value_or(-1);
  }

  test::TempDir dir;
  test::PrivateBus bus;
  std::string display;
  std::string busAddress;
  std::string pulseSocket;
  std::unique_ptr<Child> x, keyring, sound, openbox;
  QDBusConnection host{QStringLiteral("unset")};
  Watcher watcher;

 private:
  void startX() {
    int fds[2];
    privatePipe(fds);
    x = std::make_unique<Child>(
        Child::Options{{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                       environment(),
                       "/dev/null",
                       dir.path() / "logs/xvfb.err",
                       -1,
                       fds[1]});
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display = ":" + number;
  }

  void startKeyring() {
    int fds[2];
    privatePipe(fds);
    keyring = std::make_unique<Child>(
        Child::Options{{"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                       environment(),
                       "/dev/null",
                       dir.path() / "logs/keyring.err",
                       fds[0]});
    const char password[] = "test-password";
    (void)!::write(fds[1], password, sizeof password - 1);
    ::close(fds[1]);
    ::close(fds[0]);
    QDBusConnection probe = bus.connect();
    spinUntil([&] { return probe.interface()->isServiceRegistered("org.freedesktop.secrets").value(); });
  }

  void startSoundServer() {
    pulseSocket = (dir.path() / "runtime/pulse-native").string();
    sound = std::make_unique<Child>(
        Child::Options{{"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--realtime=no", "--high-priority=no", "-L",
                        "module-native-protocol-unix socket=" + pulseSocket + " auth-anonymous=1", "-L",
                        "module-null-sink sink_name=probe", "-L", "module-always-sink"},
                       environment(),
                       "/dev/null",
                       dir.path() / "logs/pulse.err"});
    if (!soundServerReady(pulseSocket, "sinks", "probe")) throw std::runtime_error("the sound server did not start");
  }
};

class DesktopAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop = new Desktop();
    const fs::path config = desktop->dir.path() / "config/quorvane-voice";
    fs::create_directories(config);
    // Signed in, with the on-device engine; the service is somewhere nothing answers.
    for (const char* id : {"com.quorvane.voice", "com.quorvane.voice.next"}) {
      std::ofstream(config / (std::string(id) + ".json"))
          << R"({"engine": "apple", "liveWords": false, "liveTyping": false, "sounds": true,
                "quorvaneServer": "http://127.0.0.1:9"})";
    }
    const fs::path saved = desktop->dir.path() / "data/Quorvane Voice/Saved";
    fs::create_directories(saved);
    std::ofstream(saved / "quorvane-token") << "test-token";
    fs::permissions(saved / "quorvane-token", fs::perms::owner_read | fs::perms::owner_write);
  }
  static void TearDownTestSuite() {
    delete desktop;
    desktop = nullptr;
  }

  // Waits for the `n`-th tray item to register; its bus name.
  static QString trayItem(int n) {
    spinUntil([&] { return desktop->watcher.senders.size() >= n; }, 20);
    return desktop->watcher.senders.size() >= n ? desktop->watcher.senders.at(n - 1) : QString();
  }

  static Desktop* desktop;
};

Desktop* DesktopAppTest::desktop = nullptr;

TEST_F(DesktopAppTest, RunsInTheTrayIsDrivenOverTheBusAndEndsOnTerm) {
  const int itemsBefore = int(desktop->watcher.senders.size());
  auto app = desktop->start(QV_APP_EXE, "app");
  ASSERT_TRUE(app->started());
  const QString item = trayItem(itemsBefore + 1);
  ASSERT_FALSE(item.isEmpty()) << app->errors();

  // Signed in, and keys can be heard and posted on this X server.
  std::vector<MenuEntry> menu = desktop->menu(item);
  EXPECT_EQ(labels(menu),
            (std::vector<std::string>{"Hold Right Alt and talk [x]", "Hold Super+Alt and ask quorVane [x]",
                                      "Tap it to start, tap again to stop [x]", "---", "Settings…",
                                      "Quit Quorvane Voice"}));

  // The settings command, then every window of the program closed: it stays in the tray.
  EXPECT_TRUE(desktop->click(item, "Settings…"));
  EXPECT_TRUE(spinUntil([&] { return !desktop->visibleWindows(app->pid(), "^Quorvane Voice$").empty(); }, 10));
  desktop->closeWindowsOf(app->pid());
  EXPECT_TRUE(app->running());
  EXPECT_FALSE(desktop->menu(item).empty());

  // A second start of the same copy (from the desktop's application list, or its Settings action)
  // ends at once, says why, and brings up the running copy's settings window: without a tray that
  // is the way back to it.
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{}, {"--settings"}}) {
    SCOPED_TRACE(arguments.empty() ? "plain start" : "--settings");
    ASSERT_EQ(desktop->visibleWindows(app->pid(), "^Quorvane Voice$"), "");
    auto second = desktop->start(QV_APP_EXE, "second", arguments);
    EXPECT_EQ(second->waitExit(20), 0);
    EXPECT_NE(second->errors().find("already running"), std::string::npos) << second->errors();
    EXPECT_TRUE(app->running());
    EXPECT_TRUE(spinUntil([&] { return !desktop->visibleWindows(app->pid(), "^Quorvane Voice$").empty(); }, 10))
        << app->errors();
    desktop->closeWindowsOf(app->pid());
  }

  // A desktop shortcut's toggle starts a dictation, the next one ends it.
  StateListener states;
  QDBusConnection listener = desktop->bus.connect();
  ASSERT_TRUE(listener.connect(QString(), "/com/quorvane/voice", "com.quorvane.voice", "State", &states,
                               SLOT(state(bool, QList<double>))));
  ASSERT_TRUE(listener.interface()->isServiceRegistered("com.quorvane.voice").value());  // subscribed first
  const std::vector<std::string> toggle = {"gdbus",
                                           "call",
                                           "--session",
                                           "-d",
                                           "com.quorvane.voice",
                                           "-o",
                                           "/com/quorvane/voice",
                                           "-m",
                                           "com.quorvane.voice.Toggle"};
  ASSERT_EQ(desktop->run(toggle), 0);
  ASSERT_TRUE(spinUntil([&] { return !states.seen.empty() && states.seen.back().first; }))
      << readFile(desktop->dir.path() / "logs/run.err") << app->errors();
  EXPECT_EQ(states.seen.back().second.size(), 7);
  spinUntil([] { return false; }, 0.5);  // speaks for a moment (silence)
  ASSERT_EQ(desktop->run(toggle), 0);
  ASSERT_TRUE(spinUntil([&] { return !states.seen.back().first; }));
  EXPECT_TRUE(states.seen.back().second.isEmpty());

  // TERM ends it through the orderly path: the last state goes out first.
  const size_t seen = states.seen.size();
  app->signal(SIGTERM);
  EXPECT_EQ(app->waitExit(5), 0);
  ASSERT_TRUE(spinUntil([&] { return states.seen.size() > seen; }, 2));
  EXPECT_FALSE(states.seen.back().first);

  EXPECT_EQ(app->warnings(), "");
}

TEST_F(DesktopAppTest, TheMenusQuitEndsTheProgramAndTheTestCopyRunsBesideIt) {
  const int itemsBefore = int(desktop->watcher.senders.size());
  auto app = desktop->start(QV_APP_EXE, "quit");
  const QString item = trayItem(itemsBefore + 1);
  ASSERT_FALSE(item.isEmpty()) << app->errors();
  auto copy = desktop->start(QV_TEST_COPY_EXE, "copy");
  const QString copyItem = trayItem(itemsBefore + 2);
  ASSERT_FALSE(copyItem.isEmpty()) << copy->errors();

  EXPECT_EQ(labels(desktop->menu(copyItem)),
            (std::vector<std::string>{"Test copy: drag something to try it [x]", "Quit Test Copy"}));
  EXPECT_TRUE(desktop->click(copyItem, "Quit Test Copy"));
  EXPECT_EQ(copy->waitExit(5), 0);
  EXPECT_TRUE(app->running());

  EXPECT_TRUE(desktop->click(item, "Quit Quorvane Voice"));
  EXPECT_EQ(app->waitExit(5), 0);
  EXPECT_EQ(app->warnings(), "");
  EXPECT_EQ(copy->warnings(), "");
}

}  // namespace
}  // namespace qv

#include "DesktopAppTest.moc"
