/*
 * Routes simulated key events through a shared list of slots, one for each installed tap. The tap
 * object handed to the caller controls its slot and removes it on destruction. Event rounds walk a
 * copy of the list, so the flags in the slots tell whether a tap still takes part.
 */
#include "platform/fake/FakeEventTaps.h"

#include <algorithm>
#include <utility>

namespace qv {

class FakeEventTaps::FakeTap final : public EventTaps::Tap {
 public:
  FakeTap(std::weak_ptr<Slots> slots, std::shared_ptr<Slot> slot)
      : slots_(std::move(slots)), slot_(std::move(slot)) {}
  ~FakeTap() override {
    // A round in progress may still hold this slot in its copy, and the flag makes it skip the
    // callback.
    slot_->installed = false;
    // The weak pointer lets a tap outlive the FakeEventTaps that made it.
    if (auto slots = slots_.lock()) std::erase(*slots, slot_);
  }
  void enable(bool on) override { slot_->enabled = on; }

 private:
  std::weak_ptr<Slots> slots_;
  std::shared_ptr<Slot> slot_;
};

bool FakeEventTaps::Slot::sees(EventType type, const Event& event, bool onlyRequested) const {
  // A held key matches whatever its modifiers are now, so its release is seen even if they were
  // let go first.
  if (!onlyRequested || held.contains(event.keyCode)) return true;
  // A grab is made on a key press; a release alone never starts one.
  if (type != EventType::keyDown) return false;
  // Flags outside `chordModifiers` are dropped so that they cannot spoil the comparison.
  const Chord chord{event.keyCode, event.flags & chordModifiers};
  return std::find(request.chords.begin(), request.chords.end(), chord) != request.chords.end();
}

FakeEventTaps::FakeEventTaps() : slots_(std::make_shared<Slots>()) {}

std::unique_ptr<EventTaps::Tap> FakeEventTaps::create(const Request& request, Callback callback) {
  requests.push_back(request);
  if (refuse) return nullptr;
  auto slot = std::make_shared<Slot>();
  slot->request = request;
  slot->callback = std::move(callback);
  slots_->insert(slots_->begin(), slot);
  return std::make_unique<FakeTap>(slots_, std::move(slot));
}

size_t FakeEventTaps::installed() const { return slots_->size(); }

size_t FakeEventTaps::enabled() const {
  return static_cast<size_t>(
      std::count_if(slots_->begin(), slots_->end(), [](const auto& slot) { return slot->enabled; }));
}

bool FakeEventTaps::type(EventType type, const Event& event) {
  // A copy, so callbacks may add or remove taps while the event goes round.
  const Slots round = *slots_;
  for (const auto& slot : round) {
    if (!slot->installed || !slot->enabled || !slot->sees(type, event, onlyRequestedKeys)) continue;
    // Noted before the callback, so a swallowed press still counts as held. Older taps that the
    // event never reaches do not note it.
    if (type == EventType::keyDown) slot->held.insert(event.keyCode);
    if (type == EventType::keyUp) slot->held.erase(event.keyCode);
    if (slot->callback && slot->callback(type, event)) return true;
  }
  passedThrough.push_back({type, event});
  return false;
}

bool FakeEventTaps::keyDown(uint16_t keyCode, uint64_t flags, bool autorepeat, int64_t userData) {
  return type(EventType::keyDown, {keyCode, flags, autorepeat, userData});
}

bool FakeEventTaps::keyUp(uint16_t keyCode, uint64_t flags, int64_t userData) {
  return type(EventType::keyUp, {keyCode, flags, false, userData});
}

void FakeEventTaps::disableAll(EventType reason) {
  const Slots round = *slots_;
  // All taps go off before the first callback runs, so a tap that enables itself again from its
  // callback stays enabled.
  for (const auto& slot : round) slot->enabled = false;
  for (const auto& slot : round) {
    if (slot->installed && slot->callback) slot->callback(reason, Event{});
  }
}

}  // namespace qv
