#include "keys/PushToTalk.h"

#include <utility>

namespace qv {

using Action = TriggerLogic::Action;
using Kind = TriggerLogic::State::Kind;

PushToTalk::PushToTalk(std::function<Preferences()> preferences) : preferences_(std::move(preferences)) {}

void PushToTalk::handle(const KeyEvent& event) {
  // Without a settings source the defaults apply rather than dropping the user's keys.
  const Preferences prefs = preferences_ ? preferences_() : Preferences{};
  // Both machines follow the one preference.
  logic.tapToToggle = prefs.tapToToggle;
  askLogic.tapToToggle = prefs.tapToToggle;

  if (routeChordEdge(event)) return;
  if (event.kind == KeyEvent::Kind::keyDown) {
    if (routeEscape(event)) return;
    routeKeyDown(event);
    return;
  }
  routeTalkKey(event, prefs.trigger);
}

bool PushToTalk::routeChordEdge(const KeyEvent& event) {
  if (event.kind != KeyEvent::Kind::flagsChanged) return false;
  const bool down = (event.flags & askChordMask) == askChordValue;
  if (down == askChordDown) return false;
  askChordDown = down;
  if (down) {
    // The talk key just became half of the chord: the dictation it started was never meant.
    if (logic.state.kind == Kind::holding) {
      logic.reset();
      emitAction(Action::cancel);
    }
    emitAsk(askLogic.press(event.timestamp));
  } else {
    emitAsk(askLogic.release(event.timestamp));
  }
  // The chord's own key is not looked at as the talk key.
  return true;
}

bool PushToTalk::routeEscape(const KeyEvent& event) {
  // With nothing in progress Escape belongs to the focused application like any other key.
  if (event.keyCode != escapeKeyCode) return false;
  if (logic.state.kind == Kind::idle && askLogic.state.kind == Kind::idle) return false;
  logic.reset();
  askLogic.reset();
  if (onEscape) onEscape();
  return true;
}

void PushToTalk::routeKeyDown(const KeyEvent& event) {
  const bool typing = (event.flags & controlCommandMask) == 0 || event.keyCode == vKeyCode;
  if (typing && onOtherKey) onOtherKey(event.keyCode);

  // Any key, shortcut or not, means the trigger was used as a modifier.
  const std::optional<Action> talk = logic.interrupt();
  if (askLogic.interrupt() == Action::cancel) emitAsk(Action::cancel);
  emitAction(talk);
}

void PushToTalk::routeTalkKey(const KeyEvent& event, TriggerKey trigger) {
  // Other modifier keys must not disturb the machine, not even a pending tap.
  if (event.keyCode != keyCode(trigger)) return;
  if (event.flags & flag(trigger)) {
    emitAction(logic.press(event.timestamp));
  } else {
    emitAction(logic.release(event.timestamp));
  }
}

void PushToTalk::emitAction(std::optional<Action> action) {
  if (action && onAction) onAction(*action);
}

void PushToTalk::emitAsk(std::optional<Action> action) {
  if (action && onAsk) onAsk(*action);
}

}  // namespace qv
