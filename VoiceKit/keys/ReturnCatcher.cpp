#include "keys/ReturnCatcher.h"

#include <utility>

#include "insertion/OwnEvent.h"

namespace qv {

using Type = EventTaps::EventType;

ReturnCatcher::ReturnCatcher(std::shared_ptr<EventTaps> taps, std::shared_ptr<KeyPoster> keys)
    : taps_(std::move(taps)), keys_(std::move(keys)) {}

ReturnCatcher::~ReturnCatcher() { stop(); }

EventTaps::Request ReturnCatcher::request() { return {{{returnKeyCode, 0}, {keypadEnterKeyCode, 0}}}; }

void ReturnCatcher::start() {
  if (tap || !taps_) return;
  // Other applications' keys out of reach: nothing is caught, Return reaches the application as usual.
  if (!keys_ || !keys_->canPost()) return;
  tap = taps_->create(
      request(), [weak = std::weak_ptr<ReturnCatcher*>(self_)](Type type, const EventTaps::Event& event) {
        auto self = weak.lock();
        if (!self) return false;
        return (*self)->filter(type, event);
      });
  if (tap) tap->enable(true);
}

void ReturnCatcher::stop() {
  if (!tap) return;
  tap->enable(false);
  tap.reset();
}

bool ReturnCatcher::filter(Type type, const EventTaps::Event& event) {
  if (type == Type::tapDisabledByTimeout || type == Type::tapDisabledByUserInput) {
    // The system gave up on us once; keep catching from the next key on.
    if (tap) tap->enable(true);
    return false;
  }
  if (event.keyCode != returnKeyCode && event.keyCode != keypadEnterKeyCode) return false;
  if (event.userData == ownEventMarker) return false;
  // Shift+Return and the like are line breaks or shortcuts in the application, not "send".
  if (event.flags & EventTaps::chordModifiers) return false;
  if (type == Type::keyDown) {
    // A copy: the handler may stop or even destroy this catcher.
    if (auto handler = onReturn) handler();
  }
  // The whole press disappears: its key down, the repeats and the key up.
  return true;
}

}  // namespace qv
