#include "keys/PolishKeyCatcher.h"

#include <utility>

#include "insertion/OwnEvent.h"

namespace qv {

using Type = EventTaps::EventType;

namespace {

// Virtual key codes run from 0 to 127.
constexpr uint16_t keyCodeCount = 128;
constexpr uint64_t chordBits[] = {PolishKeyCatcher::shift, PolishKeyCatcher::control,
                                  PolishKeyCatcher::option, PolishKeyCatcher::command};

EventTaps::Request chordsOf(const PolishKeyCatcher::Predicate& matches) {
  EventTaps::Request request;
  if (!matches) return request;
  for (uint16_t key = 0; key < keyCodeCount; ++key) {
    for (unsigned combination = 0; combination < 16; ++combination) {
      uint64_t modifiers = 0;
      for (unsigned bit = 0; bit < 4; ++bit) {
        if (combination & (1u << bit)) modifiers |= chordBits[bit];
      }
      if (matches(key, modifiers)) request.chords.push_back({key, modifiers});
    }
  }
  return request;
}

}  // namespace

bool PolishKeyCatcher::polishKey(uint64_t keyCode, uint64_t flags) {
  return keyCode == slashKeyCode && (flags & command) && !(flags & (control | option));
}

bool PolishKeyCatcher::wingKey(uint64_t keyCode, uint64_t flags) {
  return keyCode == slashKeyCode && (flags & option) && !(flags & (shift | control | command));
}

PolishKeyCatcher::PolishKeyCatcher(std::shared_ptr<EventTaps> taps, std::shared_ptr<KeyPoster> keys,
                                   Predicate predicate)
    : matches(std::move(predicate)),
      taps_(std::move(taps)),
      keys_(std::move(keys)),
      request_(chordsOf(matches)) {}

PolishKeyCatcher::~PolishKeyCatcher() { stop(); }

void PolishKeyCatcher::start() {
  if (tap || !taps_) return;
  // Other applications' keys out of reach: nothing is caught, the chord reaches the application.
  if (!keys_ || !keys_->canPost()) return;
  tap = taps_->create(
      request_, [weak = std::weak_ptr<PolishKeyCatcher*>(self_)](Type type, const EventTaps::Event& event) {
        auto self = weak.lock();
        if (!self) return false;
        return (*self)->filter(type, event);
      });
  if (tap) tap->enable(true);
}

void PolishKeyCatcher::stop() {
  if (!tap) return;
  tap->enable(false);
  tap.reset();
}

bool PolishKeyCatcher::filter(Type type, const EventTaps::Event& event) {
  if (type == Type::tapDisabledByTimeout || type == Type::tapDisabledByUserInput) {
    // The system gave up on us once; keep catching from the next key on.
    if (tap) tap->enable(true);
    return false;
  }
  if (event.userData == ownEventMarker) return false;
  if (!matches || !matches(event.keyCode, event.flags)) return false;
  if (type == Type::keyDown && !event.autorepeat) {
    // A copy: the handler may stop or even destroy this catcher.
    if (auto handler = onPolish) handler();
  }
  // No character of the chord may reach the application: key down, repeats and key up all go.
  return true;
}

}  // namespace qv
