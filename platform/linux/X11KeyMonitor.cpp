/*
 * Turns the X server's raw key presses and releases into key events for the registered watchers. A
 * raw event is first matched against the program's own synthetic keys, then offered to the event
 * taps, and only if no tap swallowed it is it routed and delivered. The set of held keys, updated
 * on the way, serves the repeat check, the modifier flags and the display's userHolds hook.
 */
#include "platform/linux/X11KeyMonitor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

#include <algorithm>

#include "insertion/OwnEvent.h"
#include "platform/linux/X11Keys.h"

namespace qv {

class X11KeyMonitor::X11Watch final : public Watch {
 public:
  X11Watch(std::weak_ptr<std::vector<std::shared_ptr<Slot>>> slots, std::shared_ptr<Slot> slot)
      : slots_(std::move(slots)), slot_(std::move(slot)) {}
  ~X11Watch() override {
    // Stops a delivery already running over its own copy of the list, which the erase does not
    // reach.
    slot_->active = false;
    if (auto slots = slots_.lock()) std::erase(*slots, slot_);
  }

 private:
  std::weak_ptr<std::vector<std::shared_ptr<Slot>>> slots_;
  std::shared_ptr<Slot> slot_;
};

X11KeyMonitor::X11KeyMonitor(std::shared_ptr<X11Display> x, std::shared_ptr<X11EventTaps> taps)
    : x_(std::move(x)),
      taps_(std::move(taps)),
      slots_(std::make_shared<std::vector<std::shared_ptr<Slot>>>()) {
  handler_ = x_->addHandler([this](XEvent& event) { onEvent(event); });
  x_->userHolds = [this](uint8_t keycode) { return pressed_.contains(keycode); };
}

// The hook captures this object, and the shared display can outlive it.
X11KeyMonitor::~X11KeyMonitor() { x_->userHolds = nullptr; }

std::unique_ptr<KeyMonitor::Watch> X11KeyMonitor::watch(Handler handler) {
  if (!x_->hasXInput2()) return nullptr;
  x_->selectRaw((1u << XI_RawKeyPress) | (1u << XI_RawKeyRelease));
  auto slot = std::make_shared<Slot>(Slot{std::move(handler)});
  slots_->push_back(slot);
  return std::make_unique<X11Watch>(slots_, slot);
}

void X11KeyMonitor::onEvent(XEvent& event) {
  if (event.type != GenericEvent || event.xcookie.extension != x_->xiOpcode() || !event.xcookie.data) return;
  const int type = event.xcookie.evtype;
  if (type != XI_RawKeyPress && type != XI_RawKeyRelease) return;
  const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
  const auto keycode = uint8_t(raw->detail);
  const bool down = type == XI_RawKeyPress;
  const bool own = raw->sourceid == x_->xtestKeyboard() && x_->takeOwnKey(keycode, down);
  if (taps_) {
    if (down && taps_->grabs(keycode) && taps_->resolve(keycode, own) == X11EventTaps::Verdict::swallowed)
      return;
    if (!down && taps_->takeSwallowedRelease(keycode)) return;
  }
  lastTime_ = double(raw->time) / 1000.0;
  route(keycode, down, own, lastTime_);
}

uint64_t X11KeyMonitor::flags() const {
  uint64_t out = 0;
  for (uint8_t keycode : pressed_) out |= X11Keys::modifierFlags(keycode);
  return out;
}

void X11KeyMonitor::route(uint8_t keycode, bool down, bool own, double timestamp) {
  const bool modifier = X11Keys::isModifier(keycode);
  // Releases of ordinary keys return below, so keyDown always means a press.
  Event event{.type = modifier ? EventType::flagsChanged : EventType::keyDown,
              .keyCode = X11Keys::virtualCode(keycode),
              .flags = 0,
              .timestamp = timestamp,
              .userData = own ? ownEventMarker : 0};
  if (own) {
    // The program releasing and pressing again the keys the user holds around its typing: the user's
    // modifiers have not changed.
    if (!down && !modifier) return;
    event.flags = flags();
    deliver(event);
    return;
  }
  if (down) {
    // Raw events do not repeat; a press of a key already held is the server's auto-repeat.
    if (!pressed_.insert(keycode).second) return;
  } else {
    // A release with no recorded press, such as a key already down when watching began, is not
    // reported.
    const bool held = pressed_.erase(keycode) > 0;
    if (!modifier || !held) return;
  }
  // Read after the set changed: with both Shift keys held, releasing one still reports Shift, and
  // releasing the second clears it.
  event.flags = flags();
  deliver(event);
}

void X11KeyMonitor::deliver(const Event& event) {
  // A handler may drop its own or another watch.
  auto slots = *slots_;
  // The copied pointers keep a slot and its handler alive while that handler destroys its own
  // watch.
  for (auto& slot : slots) {
    if (slot->active) slot->handler(event);
  }
}

}  // namespace qv
