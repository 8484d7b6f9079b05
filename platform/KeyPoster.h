#pragma once

#include <cstdint>
#include <string>

namespace qv {

// Posts synthetic key events to whatever application has the keyboard focus. The events speak the
// system's own key language (macOS virtual key codes and modifier-flag bits); the implementation
// translates them for the desktop. Main thread only.
class KeyPoster {
 public:
  struct Event {
    uint16_t keyCode = 0;
    bool down = true;
    // Exactly these modifiers are pressed for this event, whatever keys the user holds.
    uint64_t flags = 0;
    // The text the event types instead of its key's own character; empty for none.
    std::u16string unicode;
    // The source user-data field, where the program marks its own events.
    int64_t userData = 0;

    bool operator==(const Event&) const = default;
  };

  virtual ~KeyPoster() = default;

  // Posts one event at the lowest level the desktop offers. An event the desktop cannot make is
  // dropped; nothing tells whether the application received it.
  virtual void post(const Event& event) = 0;
};

}  // namespace qv
