/*
 * Offers key taps on X11 through passive key grabs on the root window. A grabbed press freezes the
 * keyboard until handleKey() has asked the taps, newest first, and either replays the key to the
 * focused window or keeps it. Presses reach handleKey() through onEvent() from the shared
 * connection's dispatch, or earlier through resolve(), which pulls the grab event out of the
 * queue. Releases follow the tap that was given the press, and swallowed_ remembers keys whose
 * release is still to come. The modifier masks behind the grabs come from the server's map, and
 * the grabs are redone when it changes.
 */
#include "platform/linux/X11EventTaps.h"

#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <string>

#include "insertion/OwnEvent.h"
#include "platform/linux/X11Keys.h"
#include "support/Log.h"

namespace qv {

struct X11EventTaps::Installed {
  Request request;
  Callback callback;
  std::vector<Grab> grabs;
  bool enabled = true;
  // Keys whose press this tap was given, so it is given their release too.
  std::set<uint8_t> pressed;
};

// The caller's handle. Both references are weak, so dropping or switching it after the
// X11EventTaps is gone does nothing.
class X11EventTaps::X11Tap final : public Tap {
 public:
  X11Tap(std::weak_ptr<X11EventTaps*> owner, std::weak_ptr<Installed> tap)
      : owner_(std::move(owner)), tap_(std::move(tap)) {}
  ~X11Tap() override {
    auto owner = owner_.lock();
    auto tap = tap_.lock();
    if (owner && tap) (*owner)->remove(tap.get());
  }
  void enable(bool on) override {
    // The grabs stay in place: a disabled tap's keys still come here and are replayed if no other
    // tap takes them.
    if (auto tap = tap_.lock()) tap->enabled = on;
  }

 private:
  std::weak_ptr<X11EventTaps*> owner_;
  std::weak_ptr<Installed> tap_;
};

namespace {

// Runs while Xlib scans its queue, so it must not call Xlib itself. Events it turns down stay
// queued in their order.
Bool isGrabbedPress(Display*, XEvent* event, XPointer arg) {
  const uint8_t keycode = *reinterpret_cast<uint8_t*>(arg);
  return event->type == KeyPress && event->xkey.keycode == keycode;
}

}  // namespace

X11EventTaps::X11EventTaps(std::shared_ptr<X11Display> x) : x_(std::move(x)) {
  readModifierMap();
  handler_ = x_->addHandler([this](XEvent& event) { onEvent(event); });
}

X11EventTaps::~X11EventTaps() {
  for (auto& tap : taps_) ungrab(*tap);
  taps_.clear();
  self_.reset();
  XFlush(x_->display());
}

void X11EventTaps::readModifierMap() {
  optionMasks_ = commandMasks_ = numLockMask_ = scrollLockMask_ = 0;
  XModifierKeymap* map = XGetModifierMapping(x_->display());
  if (!map) return;
  // The map has eight rows of max_keypermod keycodes, and row m stands for mask bit m. With 4 per
  // row, index 13 is in row 3 and gives 1 << 3, which is Mod1.
  auto maskOf = [map](KeyCode keycode) {
    unsigned int mask = 0;
    for (int m = 0; m < 8; ++m) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[m * map->max_keypermod + k] == keycode) mask |= 1u << m;
      }
    }
    return mask;
  };
  // Right Alt is Mod1 on some layouts and Mod5 (ISO_Level3_Shift) on others: either counts as Option.
  optionMasks_ = (maskOf(64) | maskOf(108)) & ~(ShiftMask | LockMask | ControlMask);
  // Shift, Lock and Control are taken out because flagsOf() reports them as flags of their own.
  commandMasks_ = (maskOf(133) | maskOf(134)) & ~(ShiftMask | LockMask | ControlMask);
  numLockMask_ = maskOf(77);
  scrollLockMask_ = maskOf(78);
  XFreeModifiermap(map);
}

// X reports the modifiers as they were just before the event, so a modifier's own press does not
// show in its state.
uint64_t X11EventTaps::flagsOf(unsigned int state) const {
  uint64_t flags = 0;
  if (state & ShiftMask) flags |= X11Keys::shiftFlag;
  if (state & ControlMask) flags |= X11Keys::controlFlag;
  if (state & optionMasks_) flags |= X11Keys::optionFlag;
  if (state & commandMasks_) flags |= X11Keys::commandFlag;
  if (state & LockMask) flags |= X11Keys::capsLockFlag;
  return flags;
}

// A grab matches one exact modifier state, so each chord is grabbed once for every combination of
// lock keys. With Lock 2, Num Lock 16 and no Scroll Lock, locks becomes {0, 2, 16, 18}; an Option
// mask of 8 and 128 doubles that to eight grabs.
std::vector<X11EventTaps::Grab> X11EventTaps::grabsFor(const Request& request) {
  std::vector<unsigned int> locks = {0};
  for (unsigned int lock : {unsigned(LockMask), numLockMask_, scrollLockMask_}) {
    if (!lock || std::find(locks.begin(), locks.end(), lock) != locks.end()) continue;
    // The size is fixed first because the loop appends to the list it reads.
    const size_t n = locks.size();
    for (size_t i = 0; i < n; ++i) locks.push_back(locks[i] | lock);
  }
  auto bits = [](unsigned int masks) {
    std::vector<unsigned int> out;
    for (int m = 0; m < 8; ++m) {
      if (masks & (1u << m)) out.push_back(1u << m);
    }
    return out;
  };
  std::vector<Grab> out;
  for (const Chord& chord : request.chords) {
    const auto keycode = X11Keys::keycode(chord.keyCode);
    if (!keycode) continue;
    std::vector<unsigned int> bases = {0};
    if (chord.modifiers & X11Keys::shiftFlag) bases[0] |= ShiftMask;
    if (chord.modifiers & X11Keys::controlFlag) bases[0] |= ControlMask;
    for (auto [flag, masks] :
         {std::pair{X11Keys::optionFlag, optionMasks_}, {X11Keys::commandFlag, commandMasks_}}) {
      if (!(chord.modifiers & flag)) continue;
      // If no key carries the wanted modifier, next stays empty and the chord gets no grab, rather
      // than one on the bare key.
      std::vector<unsigned int> next;
      for (unsigned int base : bases) {
        for (unsigned int bit : bits(masks)) next.push_back(base | bit);
      }
      bases = std::move(next);
    }
    for (unsigned int base : bases) {
      for (unsigned int lock : locks) out.push_back({*keycode, base | lock});
    }
  }
  return out;
}

// All or nothing: when the server refuses one grab, the tap's others are given back too. The
// keyboard mode is synchronous, so a grabbed press holds the keyboard until XAllowEvents.
bool X11EventTaps::grab(Installed& tap) {
  X11Display::ErrorTrap trap(*x_);
  for (const Grab& g : tap.grabs) {
    XGrabKey(x_->display(), g.keycode, g.modifiers, x_->root(), False, GrabModeAsync, GrabModeSync);
  }
  // XGrabKey has no reply, so a refusal shows only after a round trip.
  const int error = trap.sync();
  if (error == 0) return true;
  errorLog("key tap refused: a key it needs (X keycode " + std::to_string(tap.grabs.front().keycode) +
           ") is taken by another program" +
           (error == BadAccess ? "" : " (X error " + std::to_string(error) + ")"));
  ungrab(tap);
  return false;
}

void X11EventTaps::ungrab(Installed& tap) {
  X11Display::ErrorTrap trap(*x_);
  for (const Grab& g : tap.grabs) XUngrabKey(x_->display(), g.keycode, g.modifiers, x_->root());
}

std::unique_ptr<EventTaps::Tap> X11EventTaps::create(const Request& request, Callback callback) {
  auto tap = std::make_shared<Installed>();
  tap->request = request;
  tap->callback = std::move(callback);
  tap->grabs = grabsFor(request);
  if (tap->grabs.empty() || !grab(*tap)) return nullptr;
  // At the front, so that handleKey() asks the newest tap first.
  taps_.insert(taps_.begin(), tap);
  return std::make_unique<X11Tap>(self_, tap);
}

void X11EventTaps::remove(Installed* tap) {
  auto it = std::find_if(taps_.begin(), taps_.end(), [tap](const auto& t) { return t.get() == tap; });
  if (it == taps_.end()) return;
  auto keep = *it;
  taps_.erase(it);
  // Another tap may share a grab: take them all back, then give the others theirs again.
  ungrab(*keep);
  for (auto& other : taps_) (void)grab(*other);
}

// Looks at the key alone, whatever the modifiers of its grabs.
bool X11EventTaps::grabs(uint8_t keycode) const {
  for (const auto& tap : taps_) {
    for (const Grab& g : tap->grabs) {
      if (g.keycode == keycode) return true;
    }
  }
  return false;
}

// Takes the grabbed press out of the queue and decides it at once, so onEvent() does not see it
// again. With own set, the taps find ownEventMarker in userData.
X11EventTaps::Verdict X11EventTaps::resolve(uint8_t keycode, bool own) {
  // The grab event, when the press activated one, is sent right after the raw event: once the server
  // has answered a round trip it is in the queue.
  XSync(x_->display(), False);
  XEvent event;
  uint8_t wanted = keycode;
  if (!XCheckIfEvent(x_->display(), &event, &isGrabbedPress, reinterpret_cast<XPointer>(&wanted)))
    return Verdict::notGrabbed;
  return handleKey(event, own);
}

bool X11EventTaps::takeSwallowedRelease(uint8_t keycode) { return swallowed_.erase(keycode) > 0; }

X11EventTaps::Verdict X11EventTaps::handleKey(XEvent& xevent, bool own) {
  XKeyEvent& key = xevent.xkey;
  const auto keycode = uint8_t(key.keycode);
  const bool down = key.type == KeyPress;
  // After a press, only a swallowed key stays in down_, so autorepeat marks the repeats of a
  // swallowed press.
  Event event{.keyCode = X11Keys::virtualCode(keycode),
              .flags = flagsOf(key.state),
              .autorepeat = down && down_.contains(keycode),
              .userData = own ? ownEventMarker : 0};
  if (down)
    down_.insert(keycode);
  else
    down_.erase(keycode);
  bool swallow = false;
  // Newest first; a tap may drop itself or others from inside its callback.
  std::vector<std::shared_ptr<Installed>> taps = taps_;
  for (auto& tap : taps) {
    // The copy keeps removed taps alive during the loop; the search in taps_ skips those an
    // earlier callback dropped.
    if (!tap->enabled || std::find(taps_.begin(), taps_.end(), tap) == taps_.end()) continue;
    bool wants = false;
    if (down) {
      const Chord chord{event.keyCode, event.flags & chordModifiers};
      wants = std::find(tap->request.chords.begin(), tap->request.chords.end(), chord) !=
              tap->request.chords.end();
      if (wants) tap->pressed.insert(keycode);
    } else {
      // Matched by keycode, not chord, so the tap gets its release even when the modifiers were
      // let go first.
      wants = tap->pressed.erase(keycode) > 0;
    }
    if (!wants) continue;
    // True swallows the key, and older taps are not asked.
    if (tap->callback(down ? EventType::keyDown : EventType::keyUp, event)) {
      swallow = true;
      break;
    }
  }
  if (down && !swallow) {
    // The focused window gets the key as if nothing had grabbed it; so does its release.
    XAllowEvents(x_->display(), ReplayKeyboard, key.time);
    // The replay ends the grab, so this key's release will not come here and nothing may wait for
    // it.
    down_.erase(keycode);
    for (auto& tap : taps_) tap->pressed.erase(keycode);
  } else {
    // Thaws the keyboard but leaves an active grab in force, so the release of a swallowed key is
    // still delivered here.
    XAllowEvents(x_->display(), AsyncKeyboard, key.time);
    if (down) swallowed_.insert(keycode);
  }
  if (!down) swallowed_.erase(keycode);
  // The keyboard stays frozen until the server gets the request, so it cannot wait in Xlib's
  // buffer.
  XFlush(x_->display());
  return swallow ? Verdict::swallowed : Verdict::letThrough;
}

void X11EventTaps::onEvent(XEvent& event) {
  switch (event.type) {
    case KeyPress:
    case KeyRelease:
      // Grabbed keys are reported on the root window, where the grabs were made.
      if (event.xkey.window == x_->root()) (void)handleKey(event, false);
      break;
    case MappingNotify:
      XRefreshKeyboardMapping(&event.xmapping);
      if (event.xmapping.request == MappingModifier) {
        // A new layout can move Right Alt between Mod1 and Mod5: grab again with the new masks.
        for (auto& tap : taps_) ungrab(*tap);
        // Read only after the ungrabbing above, which needs the modifiers the old grabs were made
        // with.
        readModifierMap();
        for (auto& tap : taps_) {
          tap->grabs = grabsFor(tap->request);
          (void)grab(*tap);
        }
      }
      break;
    default:
      break;
  }
}

}  // namespace qv
