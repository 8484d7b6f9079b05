/*
 * Turns a pane name into a settings program and page for the session's desktop, and starts that
 * program detached. The desktop list is stored at construction; open passes it to commandFor,
 * looks the resulting program up on PATH and launches it. Turning accessibility on takes another
 * road: a property set over the session bus, with no program started.
 */
#include "platform/qt/QtSystemSettings.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QProcess>
#include <QStandardPaths>
#include <cstdlib>
#include <utility>

namespace qv {

namespace {

bool runsOn(std::string_view desktop, std::string_view name) {
  // XDG_CURRENT_DESKTOP lists names like "ubuntu:GNOME"; matched whole, ignoring case.
  QString wanted = QString::fromUtf8(name.data(), qsizetype(name.size()));
  // With "ubuntu:GNOME" the parts are "ubuntu" and "GNOME", so the second matches; a longer name
  // such as "GNOME-Classic" does not count as "GNOME".
  for (const QString& part :
       QString::fromUtf8(desktop.data(), qsizetype(desktop.size())).split(QLatin1Char(':'))) {
    if (part.compare(wanted, Qt::CaseInsensitive) == 0) return true;
  }
  return false;
}

}  // namespace

QtSystemSettings::QtSystemSettings(std::string desktop) : desktop_(std::move(desktop)) {}

QtSystemSettings::QtSystemSettings() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  // getenv gives null for an unset variable, which a std::string must not be built from; the empty
  // list then matches no desktop.
  desktop_ = d ? d : "";
}

std::optional<QtSystemSettings::Command> QtSystemSettings::commandFor(std::string_view desktop,
                                                                      std::string_view pane) {
  // GNOME is tried first, so a list naming both desktops gets GNOME's page.
  if (runsOn(desktop, "GNOME")) {
    if (pane == microphonePane) return Command{"gnome-control-center", {"microphone"}};
    if (pane == accessibilityPane) return Command{"gnome-control-center", {"universal-access"}};
    return std::nullopt;
  }
  if (runsOn(desktop, "KDE")) {
    if (pane == microphonePane) return Command{"systemsettings", {"kcm_pulseaudio"}};
    if (pane == accessibilityPane) return Command{"systemsettings", {"kcm_access"}};
    return std::nullopt;
  }
  return std::nullopt;
}

bool QtSystemSettings::open(std::string_view pane) {
  std::optional<Command> command = commandFor(desktop_, pane);
  if (!command) return false;
  // Run by its full path, found on PATH, with fixed arguments: nothing from outside reaches them.
  const QString program = QStandardPaths::findExecutable(command->program);
  if (program.isEmpty()) return false;
  // True says the program was started, not that it found the page.
  return QProcess::startDetached(program, command->arguments);
}

void QtSystemSettings::requestTrust() {
  QDBusMessage set = QDBusMessage::createMethodCall("org.a11y.Bus", "/org/a11y/bus",
                                                    "org.freedesktop.DBus.Properties", "Set");
  // Properties.Set expects a variant as its last argument; a bare bool would be sent with the
  // wrong D-Bus signature.
  set << QStringLiteral("org.a11y.Status") << QStringLiteral("IsEnabled")
      << QVariant::fromValue(QDBusVariant(true));
  // Not waited for: the settings window reads the trust again when it next looks.
  QDBusConnection::sessionBus().call(set, QDBus::NoBlock);
}

}  // namespace qv
