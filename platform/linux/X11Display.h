#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Xlib's own header stays out of here: its macros (None, Bool, Status, KeyPress…) clash with Qt's.
struct _XDisplay;
union _XEvent;

namespace qv {

// Xlib's resource ids (windows, atoms, devices) and server timestamps.
using XId = unsigned long;

// One Xlib connection to the X server, shared by the key monitor, the taps, the key poster, the
// workspace and the drag watch, so that their events arrive in the server's order on one stream: a
// grabbed key's raw event and its grab event, a posted key and its raw echo. Its socket is watched by
// the program's main loop; nothing here blocks except the short, bounded waits of the key poster.
// Main thread only.
class X11Display {
 public:
  // Watches `fd` on the main loop and calls `readable` whenever it can be read, until the returned
  // handle is dropped.
  using FdWatch = std::function<std::shared_ptr<void>(int fd, std::function<void()> readable)>;

  // Null when there is no X server (no DISPLAY, or it refuses the connection).
  static std::shared_ptr<X11Display> open(FdWatch watch, const char* name = nullptr);
  ~X11Display();
  X11Display(const X11Display&) = delete;
  X11Display& operator=(const X11Display&) = delete;

  _XDisplay* display() const { return dpy_; }
  XId root() const { return root_; }
  XId atom(const char* name);

  // Every event read from the connection goes to each handler, in order of installation. Generic
  // events (XInput2) come with their cookie's data loaded. Dropping the handle removes the handler.
  using Handler = std::function<void(_XEvent& event)>;
  [[nodiscard]] std::shared_ptr<void> addHandler(Handler handler);
  // Hands every queued event to the handlers.
  void dispatch();
  // After calls that wait for a reply Xlib may hold events in its own queue, which the socket no
  // longer announces: they are handed out on the next turn of the main loop.
  void dispatchSoon();

  // XInput 2: whether the server has it, its opcode and the shared XTest keyboard's device id.
  bool hasXInput2() const { return xiOpcode_ >= 0; }
  int xiOpcode() const { return xiOpcode_; }
  int xtestKeyboard() const { return xtestKeyboard_; }
  // Adds raw events (XI_Raw… bits) to what the root window reports to this connection.
  void selectRaw(uint32_t rawMask);
  bool hasXTest() const { return hasXTest_; }

  // The program's own synthetic keys, in the order they were posted, until their raw echo is seen.
  void noteOwnKey(uint8_t keycode, bool down);
  // True (and forgotten) when the XTest keyboard's event for `keycode` is one of ours.
  bool takeOwnKey(uint8_t keycode, bool down);

  // Whether a keyboard other than the XTest one (a physical keyboard) holds `keycode` down now.
  bool physicallyDown(uint8_t keycode);

  // The errors the server sent for requests made while an ErrorTrap lives.
  class ErrorTrap {
   public:
    explicit ErrorTrap(X11Display& x);
    ~ErrorTrap();
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    // Waits for the server to answer every request so far; the first error code, 0 for none.
    int sync();

   private:
    X11Display& x_;
  };

  // The window manager's view of the desktop: the active window now (a round trip), and as the
  // last change the window manager announced said (none).
  XId activeWindow();
  XId lastActiveWindow() const { return lastActive_; }
  // Whether the keyboard focus is in `window` (on it, a child of it, or its frame). Keys go by this
  // focus, which the window manager moves a moment before it says so in _NET_ACTIVE_WINDOW.
  bool keyboardFocusIn(XId window);
  // WM_CLASS: the instance and class names.
  std::pair<std::string, std::string> windowClass(XId window);
  std::optional<int32_t> windowPid(XId window);
  std::string windowName(XId window);
  bool supportsProtocol(XId window, XId protocol);
  // The server's last timestamp seen on this connection.
  XId lastTime() const { return lastTime_; }

  // The window that had the focus when the dictation that types now began (none between
  // dictations); once typing found the focus elsewhere, typing is refused until the next one begins.
  struct TypingTarget {
    XId window = 0;
    bool lost = false;
    // Counts the beginnings: a window id can come again, for the next dictation or for a new window.
    unsigned begun = 0;
  };
  TypingTarget target;
  // A dictation begins in `window`.
  void beginTyping(XId window) { target = {window, false, target.begun + 1}; }
  // Whether the user still holds `keycode`, as the key monitor counts (it sees every release of the
  // user's, whichever keyboard or tool it came from); unset while no monitor runs.
  std::function<bool(uint8_t keycode)> userHolds;

 private:
  X11Display(_XDisplay* dpy, FdWatch watch);

  _XDisplay* dpy_ = nullptr;
  XId root_ = 0;
  std::shared_ptr<void> watch_;
  std::map<std::string, XId> atoms_;
  struct Slot {
    Handler handler;
  };
  std::vector<std::weak_ptr<Slot>> handlers_;
  bool dispatching_ = false;
  bool dispatchPosted_ = false;
  int xiOpcode_ = -1;
  int xtestKeyboard_ = -1;
  uint32_t rawMask_ = 0;
  bool hasXTest_ = false;
  struct Own {
    uint8_t keycode;
    bool down;
  };
  std::deque<Own> own_;
  std::vector<XId> physicalKeyboards_;
  bool physicalKeyboardsRead_ = false;
  XId lastTime_ = 0;
  XId lastActive_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qv
