#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "keys/TriggerKey.h"
#include "keys/TriggerLogic.h"
#include "ports/KeyMonitor.h"

namespace qv {

// One key event as the routing sees it: plain values only, already translated to virtual key codes
// and modifier-flag bits.
struct KeyEvent {
  enum class Kind { keyDown, flagsChanged };
  Kind kind;
  uint16_t keyCode;
  uint64_t flags;
  double timestamp;
};

// Turns the user's key events into actions of the talk key and of the Command+Option ask chord.
// Main thread only.
class PushToTalk {
 public:
  struct Preferences {
    TriggerKey trigger = TriggerKey::rightOption;
    bool tapToToggle = true;
  };

  // Modifier bits looked at for the ask chord: Shift, Control, Option, Command.
  static constexpr uint64_t askChordMask = 0x1E0000;
  // The chord is down when exactly Option and Command of those are held.
  static constexpr uint64_t askChordValue = 0x180000;
  static constexpr uint16_t escapeKeyCode = 53;
  // Paste still counts as typing even though it is a shortcut.
  static constexpr uint16_t vKeyCode = 9;
  // A key typed with either of these held is a shortcut, not typing.
  static constexpr uint64_t controlCommandMask = 0x140000;

  // The talk key and tap-to-toggle as the shared settings store holds them now.
  static Preferences sharedSettings();

  // Watches the keys through `monitor` once started. `preferences` is read on every event, so a
  // changed setting applies from the next key event.
  explicit PushToTalk(std::shared_ptr<KeyMonitor> monitor,
                      std::function<Preferences()> preferences = sharedSettings);
  // Routing only: without a monitor, `start` watches nothing.
  explicit PushToTalk(std::function<Preferences()> preferences);
  // Handlers given to the monitor point back at this object.
  PushToTalk(const PushToTalk&) = delete;
  PushToTalk& operator=(const PushToTalk&) = delete;
  ~PushToTalk();

  // Starts watching every key, after dropping any earlier watch.
  void start();
  // Stops watching and resets both machines, so nothing half-pressed survives a restart.
  void stop();
  // Both machines back to idle with no pending tap.
  void reset();

  // Routes one event to the two machines and calls the handlers synchronously, in order.
  void handle(const KeyEvent& event);

  TriggerLogic logic, askLogic;
  bool askChordDown = false;
  // The installed watches; dropping one stops it.
  std::vector<std::unique_ptr<KeyMonitor::Watch>> monitors;

  // Handlers; any left empty is skipped.
  std::function<void(TriggerLogic::Action)> onAction, onAsk;
  std::function<void()> onEscape;
  std::function<void(uint16_t)> onOtherKey;

 private:
  // One event from the monitor: the program's own synthetic keys are not the user's.
  void observe(const KeyMonitor::Event& event);

  // Each returns true when it consumed the event.
  bool routeChordEdge(const KeyEvent& event);
  bool routeEscape(const KeyEvent& event);
  void routeKeyDown(const KeyEvent& event);
  void routeTalkKey(const KeyEvent& event, TriggerKey trigger);

  void emitAction(std::optional<TriggerLogic::Action> action);
  void emitAsk(std::optional<TriggerLogic::Action> action);

  std::shared_ptr<KeyMonitor> monitor_;
  std::function<Preferences()> preferences_;
  // Held weakly by the monitor's handler, which does nothing once this object is gone.
  std::shared_ptr<PushToTalk*> self_ = std::make_shared<PushToTalk*>(this);
};

}  // namespace qv
