#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace qv {

// Watches every key press and modifier change the user makes, in every application including this
// one, without taking anything away from the application that has the focus. Events speak the
// system's own key language (macOS virtual key codes and modifier-flag bits); the implementation
// translates the desktop's events into it. Main thread only; handlers are called on the main thread.
//
// Each physical event is delivered exactly once to each watcher. Some desktops need one monitor for
// other applications' events and a second one for the program's own windows; on X11 the raw XInput2
// stream of the root window already covers both, so a single `watch` serves for the two.
//
// A key event that an event tap (EventTaps) swallowed is never delivered: for the watcher it did not
// happen. The dictation controller relies on it: the wing key pressed while the talk key is held
// would otherwise count as typing with the talk key as a modifier and throw the dictation away. On
// X11 the raw XInput2 stream still carries the presses and releases of keys that a grab took, so the
// implementation drops those itself.
class KeyMonitor {
 public:
  enum class EventType : uint32_t {
    keyDown = 10,
    // A modifier key went down or up; the flags are the modifiers held after the change.
    flagsChanged = 12,
  };

  struct Event {
    EventType type = EventType::keyDown;
    uint16_t keyCode = 0;
    uint64_t flags = 0;
    // Seconds since the system started; only differences mean anything.
    double timestamp = 0;
    // The event's source user-data field: the own-event marker on the program's own synthetic keys.
    int64_t userData = 0;

    bool operator==(const Event&) const = default;
  };

  using Handler = std::function<void(const Event& event)>;

  // One installed watcher. Dropping it stops the deliveries; that is allowed from inside a handler.
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  virtual ~KeyMonitor() = default;

  // Delivers every key down and modifier change to `handler` until the returned watch is dropped.
  // Null when the desktop cannot watch keys.
  [[nodiscard]] virtual std::unique_ptr<Watch> watch(Handler handler) = 0;
};

}  // namespace qv
