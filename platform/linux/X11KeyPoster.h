#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/linux/X11Display.h"
#include "ports/KeyPoster.h"
#include "support/MainLoop.h"

namespace qv {

// Synthetic keys through XTest, into the window that has the focus.
//
// Text: characters the keyboard layout has on a key (with or without Shift) are typed on that key;
// every other character (accents, dashes, emoji, CJK, whatever the layout) goes through a pool of
// spare keycodes temporarily mapped to the character's keysym, up to one pool's worth of distinct
// characters per mapping. Clients look a key up in the newest map when they process it, so a mapped
// keycode is changed again, or given back, only after the target window has answered a
// _NET_WM_PING sent behind the keys (a short timed wait for windows that do not answer pings).
//
// While a dictation holds its target, every burst of posts (those of one turn of the main loop)
// first checks that the window with the focus is the one the user was in when it began
// (X11Display::target); if it is not, nothing is posted and `onTarget` is false until the hold ends. The
// burst releases the modifiers the user holds (and turns Caps Lock off), so no chord is typed by accident,
// and presses again at its end the keys a physical keyboard still holds.
//
// Backspace removes one user-perceived character: the poster remembers what it typed into the
// window and presses BackSpace as often as the target needs for it (GTK deletes whole characters;
// Qt fields and terminals one code point at a time).
//
// A paste (Command+V) becomes the chord of the focused window's application: Ctrl+V, Ctrl+Shift+V in
// terminals, Shift+Insert in xterm and urxvt. Main thread only.
class X11KeyPoster final : public KeyPoster {
 public:
  explicit X11KeyPoster(std::shared_ptr<X11Display> x);
  ~X11KeyPoster() override;

  bool canPost() override;
  std::shared_ptr<void> holdTarget() override;
  bool onTarget() override;
  void post(const Event& event) override;
  Chord pasteChord() override;

  // The paste chord of an application by its WM_CLASS (instance and class names).
  static Chord pasteChordFor(std::string_view instance, std::string_view windowClass);
  // Whether applications of that WM_CLASS paste the PRIMARY selection rather than the clipboard.
  static bool pastesPrimary(std::string_view instance, std::string_view windowClass);

  // The spare keycodes in use as the pool.
  const std::vector<uint8_t>& pool() const { return pool_; }
  // How long the pool stays mapped after the last burst before it is given back.
  static constexpr double restoreDelay = 0.25;

 private:
  struct Stroke {
    uint8_t keycode = 0;
    bool shift = false;
  };

  void onEvent(_XEvent& event);
  bool beginBurst();
  void endBurst();
  void readKeymap();
  static XId keysymFor(char32_t c);
  void typeText(std::u16string_view text);
  // Types the text posted so far in this burst.
  void flushText();
  void sendSegment(const std::vector<Stroke>& strokes, const std::map<XId, uint8_t>& assigned);
  void writePool(const std::map<uint8_t, XId>& changes);
  void restorePool();
  void fence();
  void fake(uint8_t keycode, bool down);
  void postKey(const Event& event);
  size_t backspacesForOne();

  std::shared_ptr<X11Display> x_;
  std::shared_ptr<void> handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  // The core keyboard map, as this poster last read or wrote it.
  int minKeycode_ = 8, maxKeycode_ = 255, perKeycode_ = 0;
  std::vector<XId> keymap_;
  bool keymapStale_ = true;
  // The ranges of our own map changes whose notification has not come back yet.
  std::deque<std::pair<int, int>> ownChanges_;
  std::unordered_map<XId, Stroke> direct_;
  std::vector<uint8_t> pool_;
  // What each pool keycode is mapped to now (absent: nothing), and those typed since the last fence.
  std::map<uint8_t, XId> poolNow_;
  std::vector<uint8_t> dirty_;
  Timer restoreTimer_;
  uint32_t pingStamp_ = 0;

  // The current burst, and the text posted in it not typed yet: text events come in short chunks,
  // typed together they share one mapping of the pool.
  std::u16string pendingText_;
  bool inBurst_ = false;
  bool refused_ = false;
  XId window_ = 0;
  std::vector<uint8_t> released_;
  bool capsLocked_ = false;
  Chord paste_{9, 0x40000};
  bool primary_ = false;

  // Per target window: whether it answers pings, whether it deletes whole characters, and the text
  // this poster typed into it with the caret's place in it.
  XId known_ = 0;
  unsigned begun_ = 0;
  bool pings_ = false;
  // The window did not answer a ping in time.
  bool hung_ = false;
  bool wholeCharacters_ = false;
  std::u32string typed_;
  size_t caret_ = 0;
};

}  // namespace qv
