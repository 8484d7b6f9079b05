#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "ports/EventTaps.h"

namespace qv {

// The path of the user's key presses to the focused application, with the taps the program installed
// in it. The test types keys; each goes through the installed, enabled taps, newest first, until one
// swallows it, and otherwise lands in the focused application (`passedThrough`).
class FakeEventTaps final : public EventTaps {
 public:
  struct Delivered {
    EventType type = EventType::keyDown;
    Event event;
    bool operator==(const Delivered&) const = default;
  };

  FakeEventTaps();

  // While set, `create` fails as it does when the desktop refuses a tap.
  bool refuse = false;
  // True: a tap sees only the chords it asked for and the releases of the keys whose presses it saw,
  // as with X11 key grabs. False: every tap sees every key event.
  bool onlyRequestedKeys = true;

  // The request of every `create` call, refused or not.
  std::vector<Request> requests;
  // What reached the focused application, in order.
  std::vector<Delivered> passedThrough;

  std::unique_ptr<Tap> create(const Request& request, Callback callback) override;

  // The taps installed now, and how many of them are enabled.
  size_t installed() const;
  size_t enabled() const;

  // One key event typed by the user. True when a tap swallowed it.
  bool type(EventType type, const Event& event);
  bool keyDown(uint16_t keyCode, uint64_t flags, bool autorepeat = false, int64_t userData = 0);
  bool keyUp(uint16_t keyCode, uint64_t flags, int64_t userData = 0);

  // The system turning every installed tap off (a callback was too slow, or user input): each tap is
  // disabled, then told so through its callback.
  void disableAll(EventType reason = EventType::tapDisabledByTimeout);

 private:
  struct Slot {
    Request request;
    Callback callback;
    bool enabled = true;
    bool installed = true;
    // Keys whose key down this tap saw and whose key up has not come yet.
    std::set<uint16_t> held;

    bool sees(EventType type, const Event& event, bool onlyRequested) const;
  };
  // Newest first.
  using Slots = std::vector<std::shared_ptr<Slot>>;
  class FakeTap;

  std::shared_ptr<Slots> slots_;
};

}  // namespace qv
