#pragma once

#include <QDBusConnection>
#include <QObject>
#include <boost/signals2/signal.hpp>

#include "ports/Workspace.h"

namespace qv {

// The parts of the workspace Qt gives: the screens and their areas free of panels, the pointer, and
// opening web addresses in the user's browser. Waking from sleep comes from logind on the system
// bus; without that bus there is simply no wake signal. The application in front is not known here
// and reads as none. Main thread only.
class QtWorkspace final : public QObject, public Workspace {
  Q_OBJECT
 public:
  // `systemBus` is where logind announces sleep and wake.
  explicit QtWorkspace(QDBusConnection systemBus = QDBusConnection::systemBus());
  ~QtWorkspace() override;

  std::vector<Screen> screens() const override;
  std::optional<Screen> mainScreen() const override;
  Point mouseLocation() const override;
  std::optional<RunningApplication> frontmostApplication() const override;
  bool activate(const RunningApplication& application) override;
  // Only web addresses (http and https) and mail addresses (mailto): the links the program opens are
  // its service's pages and the links in the assistant's answers.
  bool openURL(const std::string& url) override;
  Subscription onWake(std::function<void()> handler) override;

 private Q_SLOTS:
  void prepareForSleep(bool goingToSleep);

 private:
  QDBusConnection systemBus_;
  bool watching_ = false;
  boost::signals2::signal<void()> woke_;
};

}  // namespace qv
