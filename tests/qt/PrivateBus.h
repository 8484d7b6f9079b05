#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "TempDir.h"

namespace qv::test {

// A D-Bus daemon of the test's own, with no services to start on demand, so nothing outside the
// test can join or be started. Connections made with `connect` are closed with the fixture.
class PrivateBus {
 public:
  PrivateBus() {
    const std::filesystem::path config = dir_.path() / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type>"
           "<listen>unix:dir="
        << dir_.path().string()
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_.setProgram("dbus-daemon");
    daemon_.setArguments({"--nofork", "--nopidfile", "--print-address=1",
                          "--config-file=" + QString::fromStdString(config.string())});
    daemon_.start();
    if (!daemon_.waitForStarted(5000) || !daemon_.waitForReadyRead(5000))
      throw std::runtime_error("dbus-daemon did not start");
    address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
  }
  ~PrivateBus() {
    for (const QString& name : names_) QDBusConnection::disconnectFromBus(name);
    daemon_.terminate();
    daemon_.waitForFinished(5000);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  const QString& address() const { return address_; }

  // A new connection to the bus, under a name of its own within this process.
  QDBusConnection connect() {
    const QString name = QStringLiteral("qv-test-%1-%2").arg(quintptr(this)).arg(names_.size());
    names_.push_back(name);
    return QDBusConnection::connectToBus(address_, name);
  }

 private:
  TempDir dir_;
  QProcess daemon_;
  QString address_;
  std::vector<QString> names_;
};

}  // namespace qv::test
