/*
 * Owns one Xlib connection, passes its events to registered handlers and answers questions about
 * windows and keys. Events leave Xlib's queue only in dispatch, which the watched descriptor
 * triggers. A request that waits for its reply can pull events into that queue, after which the
 * descriptor may stay quiet; dispatchSoon then posts a dispatch to the main loop. Requests on
 * windows or devices that may vanish run inside an ErrorTrap, which relies on error state shared
 * by the whole process.
 */
#include "platform/linux/X11Display.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstring>
#include <string_view>

#include "support/Log.h"
#include "support/MainLoop.h"

namespace qv {

namespace {

// Xlib reports errors to one process-wide handler; the trap that is open collects them, the rest are
// logged (the default handler would end the program).
int trappedError = 0;
int openTraps = 0;

// Own events whose echo never came are forgotten beyond this many (a long text is typed in one go,
// before any echo is read).
constexpr size_t ownBacklog = 65536;

// While a trap is open only the first error is kept, as later ones may merely follow from it. Xlib
// ignores the returned value.
int onError(Display* dpy, XErrorEvent* error) {
  if (openTraps > 0) {
    if (trappedError == 0) trappedError = error->error_code;
    return 0;
  }
  char text[128] = {};
  XGetErrorText(dpy, error->error_code, text, sizeof text);
  errorLog("X11: " + std::string(text) + " (request " + std::to_string(int(error->request_code)) + ")");
  return 0;
}

}  // namespace

std::shared_ptr<X11Display> X11Display::open(FdWatch watch, const char* name) {
  Display* dpy = XOpenDisplay(name);
  if (!dpy) return nullptr;
  return std::shared_ptr<X11Display>(new X11Display(dpy, std::move(watch)));
}

X11Display::X11Display(Display* dpy, FdWatch watch) : dpy_(dpy), root_(DefaultRootWindow(dpy)) {
  XSetErrorHandler(&onError);
  int event = 0, error = 0, major = 0, minor = 0;
  hasXTest_ = XTestQueryExtension(dpy_, &event, &error, &major, &minor);
  int opcode = 0;
  if (XQueryExtension(dpy_, "XInputExtension", &opcode, &event, &error)) {
    int xiMajor = 2, xiMinor = 2;
    // The server has to be told the client's XInput 2 version before other requests of that
    // extension; xiOpcode_ is set only when this succeeds.
    if (XIQueryVersion(dpy_, &xiMajor, &xiMinor) == Success) {
      xiOpcode_ = opcode;
      int count = 0;
      XIDeviceInfo* devices = XIQueryDevice(dpy_, XIAllDevices, &count);
      for (int i = 0; i < count; ++i) {
        // Key events faked through XTest come from this device, so its id tells them from those of
        // real keyboards.
        if (devices[i].use == XISlaveKeyboard && std::strstr(devices[i].name, "XTEST"))
          xtestKeyboard_ = devices[i].deviceid;
      }
      XIFreeDeviceInfo(devices);
    }
  }
  // A held key's repeats come as presses alone, as on other desktops, not as release-press pairs.
  XkbSetDetectableAutoRepeat(dpy_, True, nullptr);
  // The window manager's answers to pings come to the root window.
  XSelectInput(dpy_, root_, PropertyChangeMask | StructureNotifyMask | SubstructureNotifyMask);
  // Called for its side effect: lastActive_ is filled before the first property change arrives.
  activeWindow();
  // The callback may outlive this object. Once alive_ is destroyed, lock gives null and `this` is
  // not touched.
  std::weak_ptr<bool> alive = alive_;
  if (watch) {
    watch_ = watch(ConnectionNumber(dpy_), [this, alive] {
      if (alive.lock()) dispatch();
    });
  }
  XFlush(dpy_);
}

X11Display::~X11Display() {
  *alive_ = false;
  // The watch ends before the connection closes, so nobody watches a descriptor number that may be
  // reused.
  watch_.reset();
  XCloseDisplay(dpy_);
}

XId X11Display::atom(const char* name) {
  auto it = atoms_.find(name);
  if (it != atoms_.end()) return it->second;
  // False creates a missing atom instead of returning None. The answer is cached because each
  // lookup costs a round trip.
  const Atom a = XInternAtom(dpy_, name, False);
  atoms_.emplace(name, a);
  return a;
}

// The list holds only a weak reference, so the returned pointer is the registration: the handler
// stops when the caller drops it, and never runs if the result is discarded.
std::shared_ptr<void> X11Display::addHandler(Handler handler) {
  auto slot = std::make_shared<Slot>(Slot{std::move(handler)});
  handlers_.push_back(slot);
  return slot;
}

void X11Display::dispatch() {
  // A handler may cause a nested call. Returning is enough, because the outer loop checks for
  // pending events again.
  if (dispatching_) return;
  dispatching_ = true;
  while (XPending(dpy_) > 0) {
    XEvent event;
    XNextEvent(dpy_, &event);
    switch (event.type) {
      case KeyPress:
      case KeyRelease:
        lastTime_ = event.xkey.time;
        break;
      case ButtonPress:
      case ButtonRelease:
        lastTime_ = event.xbutton.time;
        break;
      case PropertyNotify:
        lastTime_ = event.xproperty.time;
        // The active window is read again before the handlers run, so they find lastActive_ up to
        // date.
        if (event.xproperty.window == root_ && event.xproperty.atom == atom("_NET_ACTIVE_WINDOW"))
          activeWindow();
        break;
      default:
        break;
    }
    // The data of generic events has to be fetched separately and is freed after the handlers,
    // which must not keep pointers into it.
    const bool cookie = event.type == GenericEvent && XGetEventData(dpy_, &event.xcookie);
    // A handler may add or drop handlers: walk a copy.
    std::vector<std::shared_ptr<Slot>> live;
    for (auto& weak : handlers_) {
      if (auto slot = weak.lock()) live.push_back(std::move(slot));
    }
    std::erase_if(handlers_, [](const std::weak_ptr<Slot>& w) { return w.expired(); });
    // The copy owns its slots, so a handler dropped during this round stays valid and still gets
    // this event.
    for (auto& slot : live) slot->handler(event);
    if (cookie) XFreeEventData(dpy_, &event.xcookie);
  }
  dispatching_ = false;
}

void X11Display::dispatchSoon() {
  // XQLength counts events already read in, without asking the server. dispatchPosted_ merges
  // repeated requests into one post.
  if (dispatchPosted_ || XQLength(dpy_) == 0 || !hasMainLoop()) return;
  dispatchPosted_ = true;
  std::weak_ptr<bool> alive = alive_;
  // Posted, not run here, so that handlers do not run in the middle of the caller's query.
  mainLoop().post([this, alive] {
    if (!alive.lock()) return;
    dispatchPosted_ = false;
    dispatch();
  });
}

void X11Display::selectRaw(uint32_t rawMask) {
  // Bits are only ever added. With 0b110 selected, asking for 0b010 changes nothing and sends no
  // request.
  if (!hasXInput2() || (rawMask_ | rawMask) == rawMask_) return;
  rawMask_ |= rawMask;
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  // The raw event types all lie below 32, the width of the mask kept here.
  for (int type = 0; type <= XI_LASTEVENT && type < 32; ++type) {
    if (rawMask_ & (1u << type)) XISetMask(bits, type);
  }
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  // A new selection replaces this client's earlier one for these devices, so the accumulated mask
  // is sent, not just the new bits.
  XISelectEvents(dpy_, root_, &mask, 1);
  XFlush(dpy_);
}

void X11Display::noteOwnKey(uint8_t keycode, bool down) {
  // Without raw key events selected no echo would arrive to take the entry out again.
  if (!(rawMask_ & ((1u << XI_RawKeyPress) | (1u << XI_RawKeyRelease)))) return;
  own_.push_back({keycode, down});
  while (own_.size() > ownBacklog) own_.pop_front();
}

// Searches past the front, so an entry whose echo never came does not block later ones. Only the
// oldest match is removed, since the same key may be queued several times.
bool X11Display::takeOwnKey(uint8_t keycode, bool down) {
  for (auto it = own_.begin(); it != own_.end(); ++it) {
    if (it->keycode == keycode && it->down == down) {
      own_.erase(it);
      return true;
    }
  }
  return false;
}

// Asks each keyboard except the XTEST ones for its own state, so a key held down only by faked
// events does not count.
bool X11Display::physicallyDown(uint8_t keycode) {
  if (!physicalKeyboardsRead_) {
    physicalKeyboardsRead_ = true;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(dpy_, &count);
    for (int i = 0; i < count; ++i) {
      if (devices[i].use == IsXExtensionKeyboard && !std::strstr(devices[i].name, "XTEST"))
        physicalKeyboards_.push_back(devices[i].id);
    }
    if (devices) XFreeDeviceList(devices);
  }
  for (XID id : physicalKeyboards_) {
    // A listed device may have been unplugged since; the trap absorbs the error.
    ErrorTrap trap(*this);
    XDevice* device = XOpenDevice(dpy_, id);
    if (!device) continue;
    XDeviceState* state = XQueryDeviceState(dpy_, device);
    bool down = false;
    if (state) {
      auto* cls = state->data;
      for (int c = 0; c < state->num_classes; ++c) {
        if (cls->c_class == KeyClass) {
          auto* keys = reinterpret_cast<XKeyState*>(cls);
          // One bit per key: keycode 38 is byte 4, bit 6.
          down = keycode / 8 < keys->num_keys && (keys->keys[keycode / 8] & (1 << (keycode % 8)));
        }
        // The class records differ in size, so the step is in bytes, by each record's own length.
        cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
      }
      XFreeDeviceState(state);
    }
    XCloseDevice(dpy_, device);
    trap.sync();
    if (down) return true;
  }
  return false;
}

X11Display::ErrorTrap::ErrorTrap(X11Display& x) : x_(x) {
  // Flushes out errors of earlier requests first, so they are not blamed on the trapped ones. Only
  // the outermost trap resets the stored code.
  XSync(x_.dpy_, False);
  if (openTraps++ == 0) trappedError = 0;
}

X11Display::ErrorTrap::~ErrorTrap() {
  // Errors arrive asynchronously; this wait brings them in while the trap still counts as open.
  XSync(x_.dpy_, False);
  if (--openTraps == 0) trappedError = 0;
  x_.dispatchSoon();
}

int X11Display::ErrorTrap::sync() {
  // The result covers the requests sent so far; 0 means no error.
  XSync(x_.dpy_, False);
  return trappedError;
}

XId X11Display::activeWindow() {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window window = 0;
  if (XGetWindowProperty(dpy_, root_, atom("_NET_ACTIVE_WINDOW"), 0, 1, False, XA_WINDOW, &type, &format,
                         &count, &after, &data) == Success &&
      data && count == 1 && format == 32) {
    // Xlib delivers 32-bit property items as unsigned long, which is 8 bytes on 64-bit Linux, so
    // the cast must use that type.
    window = ::Window(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  lastActive_ = window;
  dispatchSoon();
  return window;
}

bool X11Display::keyboardFocusIn(XId window) {
  ::Window focus = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &focus, &revert);
  // No window, or the pointer's: nothing says the keys go elsewhere.
  if (focus == None || focus == PointerRoot) return true;
  ErrorTrap trap(*this);
  // The focus may sit on a child of the window (GTK) or, with some window managers, on its frame.
  auto above = [&](::Window from, ::Window wanted) {
    // Climbs parent by parent, one round trip each; the limit bounds the cost, and a window that
    // vanishes ends the climb with false.
    for (int depth = 0; from && from != root_ && depth < 32; ++depth) {
      if (from == wanted) return true;
      ::Window rootReturn = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(dpy_, from, &rootReturn, &parent, &children, &count)) return false;
      if (children) XFree(children);
      from = parent;
    }
    return false;
  };
  // The first climb finds a focused child inside the window, the second a focused frame around it.
  const bool within = above(::Window(focus), ::Window(window)) || above(::Window(window), ::Window(focus));
  dispatchSoon();
  return within;
}

std::pair<std::string, std::string> X11Display::windowClass(XId window) {
  std::pair<std::string, std::string> out;
  if (!window) return out;
  ErrorTrap trap(*this);
  XClassHint hint{};
  if (XGetClassHint(dpy_, window, &hint)) {
    if (hint.res_name) out.first = hint.res_name;
    if (hint.res_class) out.second = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  return out;
}

std::optional<int32_t> X11Display::windowPid(XId window) {
  if (!window) return std::nullopt;
  ErrorTrap trap(*this);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<int32_t> pid;
  // A missing property still returns Success, with a count of 0, so the count and format are
  // checked too.
  if (XGetWindowProperty(dpy_, window, atom("_NET_WM_PID"), 0, 1, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && count == 1 && format == 32) {
    pid = int32_t(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

std::string X11Display::windowName(XId window) {
  if (!window) return {};
  ErrorTrap trap(*this);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string name;
  // The length is in 32-bit units, so at most 4096 bytes are read; with format 8, count is in
  // bytes.
  if (XGetWindowProperty(dpy_, window, atom("_NET_WM_NAME"), 0, 1024, False, atom("UTF8_STRING"), &type,
                         &format, &count, &after, &data) == Success &&
      data && format == 8) {
    name.assign(reinterpret_cast<char*>(data), count);
  }
  if (data) XFree(data);
  if (name.empty()) {
    // xterm names its window only the old way.
    char* old = nullptr;
    if (XFetchName(dpy_, window, &old) && old) {
      name = old;
      XFree(old);
    }
  }
  return name;
}

bool X11Display::supportsProtocol(XId window, XId protocol) {
  if (!window) return false;
  ErrorTrap trap(*this);
  Atom* protocols = nullptr;
  int count = 0;
  bool found = false;
  if (XGetWMProtocols(dpy_, window, &protocols, &count)) {
    for (int i = 0; i < count; ++i) found = found || protocols[i] == protocol;
    XFree(protocols);
  }
  return found;
}

}  // namespace qv
