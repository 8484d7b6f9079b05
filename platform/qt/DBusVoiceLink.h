#pragma once

#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <boost/signals2/signal.hpp>
#include <string>

#include "ports/VoiceLinkTransport.h"

namespace qv {

// The voice link on the D-Bus session bus. The program owns the bus name of its copy and serves
// object /com/quorvane/voice with interface com.quorvane.voice: it sends the signal
// State(b listening, ad bands) and toggles dictation for the method Toggle, or for a Toggle signal
// any other process sends on that path and interface. The method ShowSettings brings the settings
// window to the front: a second start of the program asks the running copy for it. Main thread only;
// D-Bus calls arrive there.
class DBusVoiceLink final : public QObject, public VoiceLinkTransport {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.quorvane.voice")
  Q_CLASSINFO("D-Bus Introspection",
              "  <interface name=\"com.quorvane.voice\">\n"
              "    <signal name=\"State\">\n"
              "      <arg name=\"listening\" type=\"b\" direction=\"out\"/>\n"
              "      <arg name=\"bands\" type=\"ad\" direction=\"out\"/>\n"
              "    </signal>\n"
              "    <signal name=\"Toggle\"/>\n"
              "    <method name=\"Toggle\"/>\n"
              "    <method name=\"ShowSettings\"/>\n"
              "  </interface>\n")

 public:
  static constexpr const char* objectPath = "/com/quorvane/voice";
  static constexpr const char* interfaceName = "com.quorvane.voice";

  explicit DBusVoiceLink(QDBusConnection bus);
  ~DBusVoiceLink() override;

  // Serves the object and takes `service`, the bus name of this copy of the program. False when the
  // bus is not connected or another process owns the name already (the program is running).
  bool claim(const std::string& service);

  void postState(bool listening, const std::vector<float>& bands) override;
  Subscription onToggle(std::function<void()> handler) override;
  // Calls `handler` each time another process asks for the settings window, while the subscription
  // lives.
  Subscription onShowSettings(std::function<void()> handler);

  // Asks the copy of the program that owns `service` to show its settings window; false when nothing
  // answered within a few seconds.
  static bool showSettingsOf(QDBusConnection bus, const std::string& service);

  // Waits until the bus has every message sent so far, so a last state goes out before the process
  // ends.
  void flush();

 public Q_SLOTS:
  // The D-Bus method.
  Q_SCRIPTABLE void Toggle();
  Q_SCRIPTABLE void ShowSettings();

 Q_SIGNALS:
  void State(bool listening, const QList<double>& bands);

 private Q_SLOTS:
  void toggleSignalled();

 private:
  QDBusConnection bus_;
  QString service_;
  bool served_ = false;
  boost::signals2::signal<void()> toggled_;
  boost::signals2::signal<void()> showSettings_;
};

}  // namespace qv
