#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ports/Workspace.h"

namespace qv {

// A desktop set by the test: one 1440 x 900 screen with a 25-point menu bar at the start, the pointer
// in its middle and a text editor in front. Records what the program asked of it.
class FakeWorkspace final : public Workspace {
 public:
  std::vector<Screen> screenList{Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
  // Which of `screenList` is the main one; none (or out of range) for no main screen.
  std::optional<size_t> mainIndex = 0;
  Point mouse{720, 450};
  std::optional<RunningApplication> front = RunningApplication{"com.example.editor", 4242, "Text Editor"};
  bool activationSucceeds = true;
  bool opensURLs = true;

  std::vector<RunningApplication> activations;
  std::vector<std::string> openedURLs;

  std::vector<Screen> screens() const override { return screenList; }
  std::optional<Screen> mainScreen() const override {
    if (!mainIndex || *mainIndex >= screenList.size()) return std::nullopt;
    return screenList[*mainIndex];
  }
  Point mouseLocation() const override { return mouse; }

  std::optional<RunningApplication> frontmostApplication() const override { return front; }
  // A successful activation puts the application in front, as the desktop would.
  bool activate(const RunningApplication& application) override {
    activations.push_back(application);
    if (activationSucceeds) front = application;
    return activationSucceeds;
  }
  bool openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return opensURLs;
  }

  Subscription onWake(std::function<void()> handler) override {
    return Subscription(wakeSignal_.connect(std::move(handler)));
  }
  // The computer wakes from sleep.
  void wake() { wakeSignal_(); }
  size_t wakeObservers() const { return wakeSignal_.num_slots(); }

 private:
  boost::signals2::signal<void()> wakeSignal_;
};

}  // namespace qv
