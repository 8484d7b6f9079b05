#include "platform/linux/X11KeyPoster.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "platform/linux/X11Keys.h"
#include "ports/EventTaps.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv {

namespace {

constexpr uint8_t shiftKey = 50, controlKey = 37, altKey = 64, superKey = 133;
constexpr uint8_t returnKey = 36, tabKey = 23, backspaceKey = 22, insertKey = 118;
constexpr uint16_t vCode = 9, backspaceCode = 51, leftCode = 123, rightCode = 124;

// Windows that answer no ping get this long to read the keys before a mapped keycode changes.
constexpr auto unpingedWait = std::chrono::milliseconds(100);
// The longest wait for a ping's answer. A window that takes longer is hung: nothing more is typed
// into it in this dictation (its text is delivered by copying instead), and nothing waits for it.
constexpr int pingTimeoutMs = 3000;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool named(std::string_view instance, std::string_view windowClass,
           std::initializer_list<std::string_view> names) {
  const std::string a = lower(instance), b = lower(windowClass);
  for (std::string_view n : names) {
    if (a == n || b == n) return true;
  }
  return false;
}

std::u32string codePoints(std::u16string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c < 0xE000) {
      continue;  // a lone surrogate types nothing
    }
    out.push_back(c);
  }
  return out;
}

std::string utf8(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// How many code points the user-perceived characters of `text` have, last one first.
std::vector<size_t> graphemeSizes(std::u32string_view text) {
  std::vector<size_t> out;
  for (const std::string& g : text::graphemes(utf8(text))) {
    size_t n = 0;
    for (unsigned char c : g) n += (c & 0xC0) != 0x80;
    out.push_back(n);
  }
  return out;
}

// GTK deletes a whole user-perceived character with one BackSpace.
bool deletesWholeCharacters(std::optional<int32_t> pid) {
  if (!pid) return false;
  std::ifstream maps("/proc/" + std::to_string(*pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libgtk-3.so") != std::string::npos || line.find("libgtk-4.so") != std::string::npos)
      return true;
  }
  return false;
}

Bool isPingAnswer(Display*, XEvent* event, XPointer arg) {
  const auto* want = reinterpret_cast<const std::array<long, 3>*>(arg);
  return event->type == ClientMessage && event->xclient.message_type == Atom((*want)[0]) &&
         event->xclient.data.l[0] == (*want)[1] && event->xclient.data.l[1] == (*want)[2];
}

}  // namespace

X11KeyPoster::X11KeyPoster(std::shared_ptr<X11Display> x) : x_(std::move(x)) {
  handler_ = x_->addHandler([this](XEvent& event) { onEvent(event); });
}

X11KeyPoster::~X11KeyPoster() {
  *alive_ = false;
  if (!poolNow_.empty()) restorePool();
}

bool X11KeyPoster::canPost() { return x_->hasXTest(); }

std::shared_ptr<void> X11KeyPoster::holdTarget() {
  x_->beginTyping(x_->activeWindow());
  const unsigned begun = x_->target.begun;
  std::weak_ptr<X11Display> weak = x_;
  // A later hold has taken over by the time an earlier one is dropped: it stays.
  return std::shared_ptr<void>(nullptr, [weak, begun](void*) {
    auto x = weak.lock();
    if (x && x->target.begun == begun) x->target = {0, false, begun};
  });
}

bool X11KeyPoster::onTarget() {
  if (x_->target.window && !x_->target.lost &&
      (x_->activeWindow() != x_->target.window || !x_->keyboardFocusIn(x_->target.window)))
    x_->target.lost = true;
  return !x_->target.lost;
}

KeyPoster::Chord X11KeyPoster::pasteChordFor(std::string_view instance, std::string_view windowClass) {
  if (pastesPrimary(instance, windowClass)) return {114, X11Keys::shiftFlag};
  if (named(instance, windowClass,
            {"gnome-terminal", "gnome-terminal-server", "konsole", "kitty", "alacritty", "tilix",
             "xfce4-terminal", "terminator", "wezterm", "org.wezfurlong.wezterm"}))
    return {vCode, X11Keys::controlFlag | X11Keys::shiftFlag};
  return {vCode, X11Keys::controlFlag};
}

bool X11KeyPoster::pastesPrimary(std::string_view instance, std::string_view windowClass) {
  // xterm and urxvt type ^V for Ctrl+Shift+V; Shift+Insert pastes their PRIMARY selection.
  return named(instance, windowClass, {"xterm", "urxvt", "rxvt", "urxvt-unicode"});
}

KeyPoster::Chord X11KeyPoster::pasteChord() {
  const auto [instance, windowClass] = x_->windowClass(x_->activeWindow());
  return pasteChordFor(instance, windowClass);
}

void X11KeyPoster::onEvent(XEvent& event) {
  if (event.type != MappingNotify) return;
  // Our own changes come back as they were made; anything else is a new layout or another program's
  // change.
  const std::pair<int, int> range{event.xmapping.first_keycode, event.xmapping.count};
  if (event.xmapping.request == MappingKeyboard && !ownChanges_.empty() && ownChanges_.front() == range) {
    ownChanges_.pop_front();
    return;
  }
  keymapStale_ = true;
}

void X11KeyPoster::readKeymap() {
  keymapStale_ = false;
  Display* dpy = x_->display();
  XDisplayKeycodes(dpy, &minKeycode_, &maxKeycode_);
  int per = 0;
  KeySym* syms = XGetKeyboardMapping(dpy, KeyCode(minKeycode_), maxKeycode_ - minKeycode_ + 1, &per);
  perKeycode_ = per;
  keymap_.assign(syms, syms + size_t(maxKeycode_ - minKeycode_ + 1) * size_t(per));
  XFree(syms);
  direct_.clear();
  std::vector<uint8_t> pool;
  std::map<uint8_t, KeySym> stillOurs;
  for (int k = minKeycode_; k <= maxKeycode_; ++k) {
    const KeySym* row = &keymap_[size_t(k - minKeycode_) * size_t(per)];
    bool empty = true;
    for (int c = 0; c < per; ++c) empty = empty && row[c] == NoSymbol;
    auto ours = poolNow_.find(uint8_t(k));
    const bool mappedByUs = ours != poolNow_.end() && row[0] == ours->second;
    // Keycode 8 is never used for keys: some clients skip it.
    if ((empty || mappedByUs) && k > 8 && pool.size() < 18) {
      pool.push_back(uint8_t(k));
      if (mappedByUs) stillOurs.insert(*ours);
    }
  }
  pool_ = std::move(pool);
  poolNow_ = std::move(stillOurs);
  std::erase_if(dirty_, [this](uint8_t k) { return !poolNow_.contains(k); });
  for (int column : {0, 1}) {
    if (column >= per) break;
    for (int k = minKeycode_; k <= maxKeycode_; ++k) {
      if (std::find(pool_.begin(), pool_.end(), uint8_t(k)) != pool_.end()) continue;
      const KeySym sym = keymap_[size_t(k - minKeycode_) * size_t(per) + size_t(column)];
      if (sym != NoSymbol) direct_.try_emplace(sym, Stroke{uint8_t(k), column == 1});
    }
  }
  x_->dispatchSoon();
}

bool X11KeyPoster::beginBurst() {
  if (inBurst_) return !refused_;
  inBurst_ = true;
  std::weak_ptr<bool> alive = alive_;
  mainLoop().post([this, alive] {
    if (alive.lock()) endBurst();
  });
  restoreTimer_.cancel();
  if (!canPost() || !onTarget()) {
    refused_ = true;
    return false;
  }
  Display* dpy = x_->display();
  window_ = x_->activeWindow();
  if (window_ != known_ || x_->target.begun != begun_) {
    known_ = window_;
    begun_ = x_->target.begun;
    hung_ = false;
    pings_ = x_->supportsProtocol(window_, x_->atom("_NET_WM_PING"));
    wholeCharacters_ = deletesWholeCharacters(x_->windowPid(window_));
    const auto [instance, windowClass] = x_->windowClass(window_);
    paste_ = pasteChordFor(instance, windowClass);
    typed_.clear();
    caret_ = 0;
  }
  // A new layout may not announce itself to this connection (XKB clients get no core notice): the
  // map is read again for every burst, one round trip.
  readKeymap();
  // The user's held modifiers would turn typing into chords.
  char keys[32] = {};
  XQueryKeymap(dpy, keys);
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      const KeyCode k = map->modifiermap[i];
      if (k && (keys[k / 8] & (1 << (k % 8))) &&
          std::find(released_.begin(), released_.end(), k) == released_.end()) {
        released_.push_back(k);
        fake(k, false);
      }
    }
    XFreeModifiermap(map);
  }
  // Level shifts (AltGr, Mode_switch) pick other symbols even where the core modifier map omits them.
  for (int k = std::max(minKeycode_, 8); k <= maxKeycode_ && perKeycode_ > 0; ++k) {
    const XId sym = keymap_[size_t(k - minKeycode_) * size_t(perKeycode_)];
    const bool shifter = sym == XK_ISO_Level3_Shift || sym == XK_Mode_switch || sym == XK_ISO_Level5_Shift;
    if (shifter && (keys[k / 8] & (1 << (k % 8))) &&
        std::find(released_.begin(), released_.end(), uint8_t(k)) == released_.end()) {
      released_.push_back(uint8_t(k));
      fake(uint8_t(k), false);
    }
  }
  XkbStateRec state{};
  if (XkbGetState(dpy, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask)) {
    capsLocked_ = true;
    XkbLockModifiers(dpy, XkbUseCoreKbd, LockMask, 0);
  }
  x_->dispatchSoon();
  return true;
}

void X11KeyPoster::endBurst() {
  flushText();
  // The user's releases that came during the burst count before deciding what to press again.
  XSync(x_->display(), False);
  x_->dispatch();
  inBurst_ = false;
  refused_ = false;
  for (uint8_t k : released_) {
    // Only keys the user still holds: pressing one they let go meanwhile would leave it stuck.
    if (x_->userHolds ? x_->userHolds(k) : x_->physicallyDown(k)) fake(k, true);
  }
  released_.clear();
  if (capsLocked_) XkbLockModifiers(x_->display(), XkbUseCoreKbd, LockMask, LockMask);
  capsLocked_ = false;
  XFlush(x_->display());
  if (!poolNow_.empty()) {
    std::weak_ptr<bool> alive = alive_;
    restoreTimer_ = mainLoop().after(restoreDelay, [this, alive] {
      if (alive.lock()) restorePool();
    });
  }
  x_->dispatchSoon();
}

void X11KeyPoster::fake(uint8_t keycode, bool down) {
  x_->noteOwnKey(keycode, down);
  XTestFakeKeyEvent(x_->display(), keycode, down ? True : False, CurrentTime);
}

void X11KeyPoster::fence() {
  Display* dpy = x_->display();
  if (hung_) {
    // The keys wait in the window's queue; whatever it reads once it wakes, nothing waits for it now.
    dirty_.clear();
    return;
  }
  if (window_ && pings_) {
    const long stamp = long(0x70000000u + (++pingStamp_ & 0x0FFFFFFF));
    XEvent ping{};
    ping.xclient.type = ClientMessage;
    ping.xclient.window = window_;
    ping.xclient.message_type = x_->atom("WM_PROTOCOLS");
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = long(x_->atom("_NET_WM_PING"));
    ping.xclient.data.l[1] = stamp;
    ping.xclient.data.l[2] = long(window_);
    {
      X11Display::ErrorTrap trap(*x_);
      XSendEvent(dpy, window_, False, NoEventMask, &ping);
      // The window is gone: nothing can read the keys any more.
      if (trap.sync() != 0) {
        dirty_.clear();
        return;
      }
    }
    std::array<long, 3> want = {long(x_->atom("WM_PROTOCOLS")), long(x_->atom("_NET_WM_PING")), stamp};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(pingTimeoutMs);
    XEvent answer;
    while (!XCheckIfEvent(dpy, &answer, &isPingAnswer, reinterpret_cast<XPointer>(&want))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
              .count();
      if (left <= 0) {
        errorLog("typing: the window did not answer a ping within " + std::to_string(pingTimeoutMs) +
                 " ms; the rest is copied instead");
        hung_ = true;
        if (x_->target.window == window_) x_->target.lost = true;
        break;
      }
      pollfd p{ConnectionNumber(dpy), POLLIN, 0};
      (void)::poll(&p, 1, int(std::min<long long>(left, 20)));
    }
    x_->dispatchSoon();
  } else {
    XSync(dpy, False);
    std::this_thread::sleep_for(unpingedWait);
    x_->dispatchSoon();
  }
  dirty_.clear();
}

void X11KeyPoster::writePool(const std::map<uint8_t, KeySym>& changes) {
  if (changes.empty()) return;
  const uint8_t first = changes.begin()->first, last = changes.rbegin()->first;
  const size_t per = size_t(perKeycode_);
  // One change over the whole range, the keys between rewritten as they are: one map change for
  // the clients to read instead of one per character.
  for (auto [keycode, sym] : changes) {
    KeySym* row = &keymap_[size_t(keycode - minKeycode_) * per];
    for (size_t c = 0; c < per; ++c) row[c] = sym;
    if (sym == NoSymbol)
      poolNow_.erase(keycode);
    else
      poolNow_[keycode] = sym;
  }
  XChangeKeyboardMapping(x_->display(), first, int(per), &keymap_[size_t(first - minKeycode_) * per],
                         last - first + 1);
  ownChanges_.emplace_back(first, last - first + 1);
  if (ownChanges_.size() > 64) ownChanges_.pop_front();
}

void X11KeyPoster::restorePool() {
  if (poolNow_.empty()) return;
  if (!dirty_.empty()) fence();
  std::map<uint8_t, KeySym> changes;
  for (auto [keycode, sym] : poolNow_) changes[keycode] = NoSymbol;
  writePool(changes);
  XFlush(x_->display());
}

void X11KeyPoster::sendSegment(const std::vector<Stroke>& strokes,
                               const std::map<KeySym, uint8_t>& assigned) {
  std::map<uint8_t, KeySym> changes;
  bool mustFence = false;
  for (auto [sym, keycode] : assigned) {
    auto now = poolNow_.find(keycode);
    if (now != poolNow_.end() && now->second == sym) continue;
    changes[keycode] = sym;
    mustFence = mustFence || std::find(dirty_.begin(), dirty_.end(), keycode) != dirty_.end();
  }
  // A keycode typed before gets a new character only once the window has read the earlier keys;
  // a window that hung would read the new character for the old keys, so it gets no more.
  if (mustFence) fence();
  if (mustFence && hung_) return;
  writePool(changes);
  for (const Stroke& s : strokes) {
    if (s.shift) fake(shiftKey, true);
    fake(s.keycode, true);
    fake(s.keycode, false);
    if (s.shift) fake(shiftKey, false);
  }
  for (auto [sym, keycode] : assigned) {
    if (std::find(dirty_.begin(), dirty_.end(), keycode) == dirty_.end()) dirty_.push_back(keycode);
  }
  XFlush(x_->display());
}

KeySym X11KeyPoster::keysymFor(char32_t c) { return c < 0x100 ? KeySym(c) : KeySym(0x01000000 | c); }

void X11KeyPoster::typeText(std::u16string_view text) {
  const std::u32string characters = codePoints(text);
  // Where each character off the keyboard comes again: when a pool keycode must take a new
  // character, the one whose character is needed last (or never) gives way, so that the characters
  // a text repeats stay mapped and fewer waits for the window are needed.
  std::unordered_map<KeySym, std::vector<size_t>> uses;
  for (size_t i = 0; i < characters.size(); ++i) {
    const KeySym sym = keysymFor(characters[i]);
    if (characters[i] >= 0x20 && !direct_.contains(sym)) uses[sym].push_back(i);
  }
  const auto nextUse = [&](KeySym sym, size_t after) {
    auto it = uses.find(sym);
    if (it == uses.end()) return characters.size();
    auto next = std::upper_bound(it->second.begin(), it->second.end(), after);
    return next == it->second.end() ? characters.size() : *next;
  };

  std::vector<Stroke> strokes;
  std::map<KeySym, uint8_t> assigned;
  std::set<uint8_t> taken;
  for (size_t i = 0; i < characters.size(); ++i) {
    const char32_t c = characters[i];
    Stroke stroke;
    if (c == U'\n' || c == U'\r') {
      stroke = {returnKey, false};
    } else if (c == U'\t') {
      stroke = {tabKey, false};
    } else if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
      continue;
    } else {
      const KeySym sym = keysymFor(c);
      if (auto it = direct_.find(sym); it != direct_.end()) {
        stroke = it->second;
      } else if (auto a = assigned.find(sym); a != assigned.end()) {
        stroke = {a->second, false};
      } else {
        if (pool_.empty()) continue;
        if (assigned.size() == pool_.size()) {
          sendSegment(strokes, assigned);
          strokes.clear();
          assigned.clear();
          taken.clear();
          if (hung_) return;
        }
        // A keycode that already carries the character needs no new mapping; otherwise a free one,
        // else the one whose character comes again last.
        uint8_t slot = 0;
        for (auto [keycode, now] : poolNow_) {
          if (now == sym && !taken.contains(keycode)) slot = keycode;
        }
        if (!slot) {
          size_t farthest = 0;
          for (uint8_t keycode : pool_) {
            if (taken.contains(keycode)) continue;
            auto now = poolNow_.find(keycode);
            const size_t next = now == poolNow_.end() ? characters.size() + 1 : nextUse(now->second, i);
            if (!slot || next > farthest) {
              slot = keycode;
              farthest = next;
            }
          }
        }
        if (!slot) continue;
        taken.insert(slot);
        assigned[sym] = slot;
        stroke = {slot, false};
      }
    }
    strokes.push_back(stroke);
    typed_.insert(caret_, 1, c);
    ++caret_;
  }
  if (!strokes.empty()) sendSegment(strokes, assigned);
  if (typed_.size() > 4096) {
    const size_t cut = typed_.size() - 4096;
    typed_.erase(0, cut);
    caret_ = caret_ > cut ? caret_ - cut : 0;
  }
}

void X11KeyPoster::flushText() {
  if (pendingText_.empty()) return;
  const std::u16string text = std::move(pendingText_);
  pendingText_.clear();
  typeText(text);
}

size_t X11KeyPoster::backspacesForOne() {
  if (caret_ == 0) return 1;
  const std::vector<size_t> sizes = graphemeSizes(std::u32string_view(typed_).substr(0, caret_));
  const size_t last = sizes.empty() ? 1 : sizes.back();
  typed_.erase(caret_ - last, last);
  caret_ -= last;
  return wholeCharacters_ ? 1 : last;
}

void X11KeyPoster::postKey(const Event& event) {
  const uint64_t flags = event.flags & EventTaps::chordModifiers;
  if (event.keyCode == vCode && (flags & X11Keys::commandFlag)) {
    // The paste chord of the focused application, pressed on the down event, let go on the up event.
    const auto key = X11Keys::keycode(paste_.keyCode).value_or(55);
    std::vector<uint8_t> mods;
    if (paste_.modifiers & X11Keys::controlFlag) mods.push_back(controlKey);
    if (paste_.modifiers & X11Keys::shiftFlag) mods.push_back(shiftKey);
    if (event.down) {
      for (uint8_t m : mods) fake(m, true);
      fake(key, true);
    } else {
      fake(key, false);
      for (auto m = mods.rbegin(); m != mods.rend(); ++m) fake(*m, false);
    }
    return;
  }
  if (event.keyCode == backspaceCode && flags == 0) {
    if (!event.down) return;
    const size_t n = backspacesForOne();
    for (size_t i = 0; i < n; ++i) {
      fake(backspaceKey, true);
      fake(backspaceKey, false);
    }
    return;
  }
  if (flags == 0 && event.down && (event.keyCode == leftCode || event.keyCode == rightCode)) {
    const std::vector<size_t> sizes = graphemeSizes(typed_);
    size_t at = 0, before = 0;
    for (size_t s : sizes) {
      if (at >= caret_) break;
      before = s;
      at += s;
    }
    if (event.keyCode == leftCode && caret_ > 0) caret_ -= before;
    if (event.keyCode == rightCode && at < typed_.size()) {
      size_t next = 0, walk = 0;
      for (size_t s : sizes) {
        if (walk == caret_) {
          next = s;
          break;
        }
        walk += s;
      }
      caret_ += next;
    }
  }
  const auto key = X11Keys::keycode(event.keyCode);
  if (!key) return;
  std::vector<uint8_t> mods;
  if (flags & X11Keys::controlFlag) mods.push_back(controlKey);
  if (flags & X11Keys::shiftFlag) mods.push_back(shiftKey);
  if (flags & X11Keys::optionFlag) mods.push_back(altKey);
  if (flags & X11Keys::commandFlag) mods.push_back(superKey);
  if (event.down) {
    for (uint8_t m : mods) fake(m, true);
    fake(*key, true);
  } else {
    fake(*key, false);
    for (auto m = mods.rbegin(); m != mods.rend(); ++m) fake(*m, false);
  }
}

void X11KeyPoster::post(const Event& event) {
  if (!x_->hasXTest() || !beginBurst()) return;
  if (!event.unicode.empty()) {
    if (event.down) pendingText_ += event.unicode;
    return;
  }
  flushText();
  postKey(event);
  XFlush(x_->display());
}

}  // namespace qv
