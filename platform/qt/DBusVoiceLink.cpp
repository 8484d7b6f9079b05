#include "platform/qt/DBusVoiceLink.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <utility>

namespace qv {

DBusVoiceLink::DBusVoiceLink(QDBusConnection bus) : bus_(std::move(bus)) {
  // Toggles other processes send as a signal, from any sender.
  if (bus_.isConnected()) {
    bus_.connect(QString(), objectPath, interfaceName, QStringLiteral("Toggle"), this,
                 SLOT(toggleSignalled()));
  }
}

DBusVoiceLink::~DBusVoiceLink() {
  if (!bus_.isConnected()) return;
  bus_.disconnect(QString(), objectPath, interfaceName, QStringLiteral("Toggle"), this,
                  SLOT(toggleSignalled()));
  if (!service_.isEmpty()) bus_.unregisterService(service_);
  if (served_) bus_.unregisterObject(objectPath);
}

bool DBusVoiceLink::claim(const std::string& service) {
  if (!bus_.isConnected()) return false;
  if (!served_) {
    served_ = bus_.registerObject(objectPath, this,
                                  QDBusConnection::ExportScriptableSlots | QDBusConnection::ExportAllSignals);
  }
  // A name another process owns makes this fail: that process is this program already running.
  const QString name = QString::fromStdString(service);
  if (!bus_.registerService(name)) return false;
  service_ = name;
  return served_;
}

void DBusVoiceLink::postState(bool listening, const std::vector<float>& bands) {
  QList<double> values;
  values.reserve(qsizetype(bands.size()));
  for (float b : bands) values.append(double(b));
  Q_EMIT State(listening, values);
}

Subscription DBusVoiceLink::onToggle(std::function<void()> handler) {
  return Subscription(toggled_.connect(std::move(handler)));
}

void DBusVoiceLink::flush() {
  // One call answered by the bus itself: messages from one connection arrive in order, so every
  // signal sent before it has been taken by the bus when the answer comes.
  if (bus_.isConnected()) (void)bus_.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.DBus"));
}

Subscription DBusVoiceLink::onShowSettings(std::function<void()> handler) {
  return Subscription(showSettings_.connect(std::move(handler)));
}

bool DBusVoiceLink::showSettingsOf(QDBusConnection bus, const std::string& service) {
  if (!bus.isConnected()) return false;
  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromStdString(service), objectPath, interfaceName,
                                                     QStringLiteral("ShowSettings"));
  return bus.call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage;
}

void DBusVoiceLink::Toggle() { toggled_(); }

void DBusVoiceLink::ShowSettings() { showSettings_(); }

void DBusVoiceLink::toggleSignalled() { toggled_(); }

}  // namespace qv
