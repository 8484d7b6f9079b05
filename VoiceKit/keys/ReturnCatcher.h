#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ports/EventTaps.h"
#include "ports/KeyPoster.h"

namespace qv {

// Swallows the Return key while it is running and reports each press, so that Return ends a voice
// question instead of reaching the focused application. Return with Shift, Control, Option or Command
// held, and the program's own Return presses, pass through untouched. Main thread only.
class ReturnCatcher {
 public:
  static constexpr uint16_t returnKeyCode = 36;
  static constexpr uint16_t keypadEnterKeyCode = 76;

  ReturnCatcher(std::shared_ptr<EventTaps> taps, std::shared_ptr<KeyPoster> keys);
  // The tap's callback points back at this object.
  ReturnCatcher(const ReturnCatcher&) = delete;
  ReturnCatcher& operator=(const ReturnCatcher&) = delete;
  ~ReturnCatcher();

  // Installs the tap. Does nothing when one is installed already, when this program may not act on
  // other applications' keys (`KeyPoster::canPost`; then the keys simply reach the application) or
  // when the desktop refuses the tap.
  void start();
  // Removes the tap; harmless when none is installed.
  void stop();

  // The keys the tap asks for: plain Return and plain keypad Enter.
  static EventTaps::Request request();

  // The installed tap, null while stopped.
  std::unique_ptr<EventTaps::Tap> tap;
  // Called for every key down of Return, repeats included.
  std::function<void()> onReturn;

 private:
  // True to swallow.
  bool filter(EventTaps::EventType type, const EventTaps::Event& event);

  std::shared_ptr<EventTaps> taps_;
  std::shared_ptr<KeyPoster> keys_;
  // Held weakly by the tap's callback, which lets everything through once this object is gone.
  std::shared_ptr<ReturnCatcher*> self_ = std::make_shared<ReturnCatcher*>(this);
};

}  // namespace qv
