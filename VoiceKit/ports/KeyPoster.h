#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace qv {

// Posts synthetic key events to whatever application has the keyboard focus. The events speak the
// system's own key language (macOS virtual key codes and modifier-flag bits); the implementation
// translates them for the desktop. Main thread only.
//
// A paste is posted as Command+V. The implementation turns it into the chord the focused application
// pastes with (on X11: Ctrl+V, Ctrl+Shift+V in most terminals, Shift+Insert in xterm and urxvt), and
// `pasteChord` names that chord.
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

  // One key with modifiers held, in the system's key language: a virtual key code and the Shift,
  // Control, Option and Command bits.
  struct Chord {
    uint16_t keyCode = 0;
    uint64_t modifiers = 0;
    bool operator==(const Chord&) const = default;
  };

  virtual ~KeyPoster() = default;

  // Whether this program can act on other applications' keys: post synthetic keys into them, and take
  // keys away from them through the event taps. Pasting, typing live and catching the wing key and
  // Return depend on it, nothing else. On X11 it needs no permission, only the XTest extension. It
  // says nothing about where the focus is.
  virtual bool canPost() = 0;

  // A dictation's keys go only to the window the user was in when it began. `holdTarget` fixes the
  // window that has the focus now as the target of every post while the returned handle lives: once
  // the focus has left that window, posts are dropped and `onTarget` is false, also if the user comes
  // back, until the handle is dropped. Without a held target posts go wherever the focus is and
  // `onTarget` is true.
  [[nodiscard]] virtual std::shared_ptr<void> holdTarget() = 0;
  virtual bool onTarget() = 0;

  // Posts one event at the lowest level the desktop offers. An event the desktop cannot make is
  // dropped; nothing tells whether the application received it.
  virtual void post(const Event& event) = 0;

  // The chord a paste into the application that has the focus now becomes, as the user would press it
  // by hand; also when keys cannot be posted, so that the user can be told what to press.
  virtual Chord pasteChord() = 0;
};

}  // namespace qv
