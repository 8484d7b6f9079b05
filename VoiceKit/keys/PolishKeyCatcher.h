#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "ports/EventTaps.h"
#include "ports/KeyPoster.h"

namespace qv {

// Swallows one key chord, chosen by a predicate, while it is running and reports each press of it:
// the polish key (Command+slash) and the wing key (Option+slash) during a dictation. Keys the
// predicate refuses, and the program's own synthetic keys, pass through untouched. Main thread only.
class PolishKeyCatcher {
 public:
  // Arguments: virtual key code, modifier-flag bits of the event.
  using Predicate = std::function<bool(uint64_t keyCode, uint64_t flags)>;

  static constexpr uint16_t slashKeyCode = 44;
  static constexpr uint64_t shift = 0x20000, control = 0x40000, option = 0x80000, command = 0x100000;

  // Command+slash, Shift allowed, neither Control nor Option.
  static bool polishKey(uint64_t keyCode, uint64_t flags);
  // Option+slash with none of Shift, Control and Command.
  static bool wingKey(uint64_t keyCode, uint64_t flags);

  PolishKeyCatcher(std::shared_ptr<EventTaps> taps, std::shared_ptr<KeyPoster> keys,
                   Predicate matches = polishKey);
  // The tap's callback points back at this object.
  PolishKeyCatcher(const PolishKeyCatcher&) = delete;
  PolishKeyCatcher& operator=(const PolishKeyCatcher&) = delete;
  ~PolishKeyCatcher();

  // Installs the tap. Does nothing when one is installed already, when this program may not act on
  // other applications' keys (`KeyPoster::canPost`; then the keys simply reach the application) or
  // when the desktop refuses the tap.
  void start();
  // Removes the tap; harmless when none is installed.
  void stop();

  // The chords `matches` accepts, found by trying every key with every combination of Shift,
  // Control, Option and Command, so that desktops that grab keys one by one take exactly those.
  const EventTaps::Request& request() const { return request_; }

  // The installed tap, null while stopped.
  std::unique_ptr<EventTaps::Tap> tap;
  // Called once per press of the chord; its repeats are swallowed without a report.
  std::function<void()> onPolish;
  const Predicate matches;

 private:
  // True to swallow.
  bool filter(EventTaps::EventType type, const EventTaps::Event& event);

  std::shared_ptr<EventTaps> taps_;
  std::shared_ptr<KeyPoster> keys_;
  EventTaps::Request request_;
  // Held weakly by the tap's callback, which lets everything through once this object is gone.
  std::shared_ptr<PolishKeyCatcher*> self_ = std::make_shared<PolishKeyCatcher*>(this);
};

}  // namespace qv
