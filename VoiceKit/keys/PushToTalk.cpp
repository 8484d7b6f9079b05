#include "keys/PushToTalk.h"

#include <utility>

#include "insertion/OwnEvent.h"
#include "stores/Settings.h"

namespace qv {

using Action = TriggerLogic::Action;
using Kind = TriggerLogic::State::Kind;

PushToTalk::Preferences PushToTalk::sharedSettings() {
  const Settings& settings = Settings::shared();
  return {settings.trigger.get(), settings.tapToToggle.get()};
}

PushToTalk::PushToTalk(std::shared_ptr<KeyMonitor> monitor, std::function<Preferences()> preferences)
    : monitor_(std::move(monitor)), preferences_(std::move(preferences)) {}

PushToTalk::PushToTalk(std::function<Preferences()> preferences)
    : PushToTalk(nullptr, std::move(preferences)) {}

// The watches go while the monitor that made them is still held.
PushToTalk::~PushToTalk() { monitors.clear(); }

void PushToTalk::start() {
  stop();
  if (!monitor_) return;
  // One watch is enough: the monitor delivers keys typed into this program's own windows as well.
  auto watch = monitor_->watch([weak = std::weak_ptr<PushToTalk*>(self_)](const KeyMonitor::Event& event) {
    if (auto self = weak.lock()) (*self)->observe(event);
  });
  if (watch) monitors.push_back(std::move(watch));
}

void PushToTalk::stop() {
  monitors.clear();
  reset();
}

void PushToTalk::reset() {
  logic.reset();
  askLogic.reset();
}

void PushToTalk::observe(const KeyMonitor::Event& event) {
  if (event.userData == ownEventMarker) return;
  switch (event.type) {
    case KeyMonitor::EventType::keyDown:
      handle({KeyEvent::Kind::keyDown, event.keyCode, event.flags, event.timestamp});
      return;
    case KeyMonitor::EventType::flagsChanged:
      handle({KeyEvent::Kind::flagsChanged, event.keyCode, event.flags, event.timestamp});
      return;
  }
  // Any other kind of event is none of the trigger's business.
}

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
