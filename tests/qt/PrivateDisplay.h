#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/Spin.h"

namespace qv::test {

// An X server of its own for one test: the server picks a free display number and says which.
class PrivateDisplay {
 public:
  PrivateDisplay() {
    server_.setProcessChannelMode(QProcess::SeparateChannels);
    server_.start(
        QStringLiteral("Xvfb"),
        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
         QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
    if (!server_.waitForStarted(5000)) throw std::runtime_error("Xvfb did not start");
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    while (!number.contains('\n') && clock.elapsed() < 10000) {
      server_.waitForReadyRead(200);
      number += server_.readAllStandardOutput();
    }
    if (!number.contains('\n')) throw std::runtime_error("Xvfb gave no display number");
    name_ = ":" + number.trimmed().toStdString();
  }
  ~PrivateDisplay() {
    server_.terminate();
    if (!server_.waitForFinished(3000)) server_.kill();
    server_.waitForFinished(1000);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

  const std::string& name() const { return name_; }

  // This process's environment pointed at this display.
  QProcessEnvironment environment() const {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(name_));
    return env;
  }

 private:
  QProcess server_;
  std::string name_;
};

// Runs a command to its end while Qt's loop keeps serving; its standard output, or nothing when it
// failed.
inline std::optional<QByteArray> runServing(
    const QString& program, const QStringList& args, double seconds = 20,
    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
  QProcess p;
  p.setProcessEnvironment(env);
  p.start(program, args);
  if (!p.waitForStarted(5000)) return std::nullopt;
  QByteArray out;
  spinUntil(
      [&] {
        out += p.readAllStandardOutput();
        return p.state() == QProcess::NotRunning;
      },
      seconds);
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(1000);
    return std::nullopt;
  }
  out += p.readAllStandardOutput();
  if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) return std::nullopt;
  return out;
}

// Runs the tests matching `filter` in a second copy of this test program on an X server of its own
// (`variable` set, so those tests know they are the ones meant to run), and expects them to pass
// there, none skipped.
inline void runOnPrivateDisplay(const char* variable, const QString& filter) {
  PrivateDisplay display;
  QProcessEnvironment env = display.environment();
  env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
  env.insert(QString::fromLatin1(variable), QStringLiteral("1"));
  QProcess child;
  child.setProcessEnvironment(env);
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--gtest_filter=") + filter});
  ASSERT_TRUE(child.waitForFinished(100000));
  const QByteArray output = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
  EXPECT_TRUE(output.contains("[  PASSED  ]")) << output.toStdString();
  EXPECT_FALSE(output.contains("[  SKIPPED ]")) << output.toStdString();
}

}  // namespace qv::test
