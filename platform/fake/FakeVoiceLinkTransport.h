/*
 * Keeps posted listening states in a list and passes toggles through a signal, whose handlers run
 * inside `toggleFromElsewhere` before it returns.
 */
#pragma once

#include <boost/signals2/signal.hpp>
#include <functional>
#include <vector>

#include "ports/VoiceLinkTransport.h"

namespace qv {

// Records every state posted; `toggleFromElsewhere` plays another process asking for a toggle.
class FakeVoiceLinkTransport final : public VoiceLinkTransport {
 public:
  struct State {
    bool listening = false;
    std::vector<float> bands;
    // Lets tests compare whole states; the bands must match exactly, in number and value.
    bool operator==(const State&) const = default;
  };
  std::vector<State> posted;

  void postState(bool listening, const std::vector<float>& bands) override {
    posted.push_back(State{listening, bands});
  }
  Subscription onToggle(std::function<void()> handler) override {
    return Subscription(toggle_.connect(std::move(handler)));
  }

  void toggleFromElsewhere() { toggle_(); }
  // Counts the handlers still connected, so a test can see an observer go.
  size_t toggleObservers() const { return toggle_.num_slots(); }

 private:
  boost::signals2::signal<void()> toggle_;
};

}  // namespace qv
