#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/linux/X11Display.h"
#include "ports/EventTaps.h"

namespace qv {

// Event taps as passive key grabs on the root window: exactly the chords a tap names, each with every
// combination of Caps Lock, Num Lock and Scroll Lock, grabbed synchronously so that the tap decides
// before the focused window sees the key. A swallowed key goes nowhere (its repeats and its release
// come to the tap too); a key let through is replayed to the focused window. A chord another client
// has grabbed already makes `create` fail, with a line in the log. The grabs follow changes of the
// keyboard's modifier map (a new layout). Main thread only.
class X11EventTaps final : public EventTaps {
 public:
  explicit X11EventTaps(std::shared_ptr<X11Display> x);
  ~X11EventTaps() override;

  std::unique_ptr<Tap> create(const Request& request, Callback callback) override;

  // For the key monitor, which sees a key's raw event just before its grab event: whether some tap
  // grabs `keycode` at all.
  bool grabs(uint8_t keycode) const;
  enum class Verdict { notGrabbed, swallowed, letThrough };
  // Finds the grab event that follows a raw press of `keycode`, if the press activated a grab, and
  // hands it to the taps now. `own`: the press is one of the program's own synthetic keys.
  Verdict resolve(uint8_t keycode, bool own);
  // True (once) for the raw release of a key whose press a tap swallowed.
  bool takeSwallowedRelease(uint8_t keycode);

 private:
  struct Installed;
  class X11Tap;
  struct Grab {
    uint8_t keycode;
    unsigned int modifiers;
  };

  void onEvent(_XEvent& event);
  // A key event of a grab.
  Verdict handleKey(_XEvent& event, bool own);
  std::vector<Grab> grabsFor(const Request& request);
  bool grab(Installed& tap);
  void ungrab(Installed& tap);
  void readModifierMap();
  uint64_t flagsOf(unsigned int state) const;
  void remove(Installed* tap);

  std::shared_ptr<X11Display> x_;
  // The taps handed out may outlive this object: they reach it through this token.
  std::shared_ptr<X11EventTaps*> self_ = std::make_shared<X11EventTaps*>(this);
  std::shared_ptr<void> handler_;
  std::vector<std::shared_ptr<Installed>> taps_;
  // Masks of the modifier keys, as the modifier map has them now.
  unsigned int optionMasks_ = 0, commandMasks_ = 0, numLockMask_ = 0, scrollLockMask_ = 0;
  // Keys whose press a tap swallowed, until their release.
  std::set<uint8_t> swallowed_;
  // Keys whose press went to a tap (swallowed or not), for telling repeats.
  std::set<uint8_t> down_;
};

}  // namespace qv
