/*
 * Follows drags on an X11 desktop: counts them, reports the left button's presses and movements,
 * and finds out which types a drag offers. Events come in on one connection, which dispatch()
 * drains when its socket is readable; questions that need a reply go out on a second one, so
 * waiting for an answer leaves the event queue alone. A new owner of the drag selection raises
 * changes_, and that count tells offered() whether its cached types, or its question to the
 * source, belong to the current drag. Adding or dropping a monitor reruns select(), which fits the
 * server's event mask to the listeners left.
 */
#include "platform/linux/X11DragWatch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>

#include <algorithm>
#include <chrono>

#include "ports/Pasteboard.h"

namespace qv {

namespace {

// How long a drag source gets to list its targets when it sets no type list.
constexpr auto targetsWait = std::chrono::milliseconds(200);

int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// Requests to another client's window fail when it is gone; Xlib's default handler would end the
// program for that.
class IgnoredErrors {
 public:
  // Xlib has one error handler for the whole process, not one per connection, so the previous one
  // is kept and put back.
  explicit IgnoredErrors(Display* display) : display_(display), old_(XSetErrorHandler(ignoreErrors)) {}
  ~IgnoredErrors() {
    // Errors arrive some time after their request. The round trip brings them in while they are
    // still ignored; otherwise the old handler would get them.
    XSync(display_, False);
    XSetErrorHandler(old_);
  }
  IgnoredErrors(const IgnoredErrors&) = delete;
  IgnoredErrors& operator=(const IgnoredErrors&) = delete;

 private:
  Display* display_;
  XErrorHandler old_;
};

std::vector<std::string> atomNames(Display* display, const Atom* atoms, unsigned long count) {
  std::vector<std::string> out;
  for (unsigned long i = 0; i < count; ++i) {
    // Zero is no atom, and asking the server for its name would be an error.
    if (atoms[i] == None) continue;
    if (char* name = XGetAtomName(display, atoms[i])) {
      out.emplace_back(name);
      XFree(name);
    }
  }
  return out;
}

// The atoms stored in `property` of `window`; empty when there is no such list.
std::vector<std::string> atomList(Display* display, Window window, Atom property) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 4096 atoms are read.
  if (XGetWindowProperty(display, window, property, 0, 4096, False, XA_ATOM, &type, &format, &count, &after,
                         &data) != Success)
    return {};
  std::vector<std::string> out;
  // Xlib hands over format 32 items as unsigned longs, even where those are 64 bits wide, so the
  // data can be read as an array of Atom.
  if (data && type == XA_ATOM && format == 32)
    out = atomNames(display, reinterpret_cast<const Atom*>(data), count);
  if (data) XFree(data);
  return out;
}

}  // namespace

// Kept apart from the watch so that a monitor handle can outlive it, holding only a weak
// reference. Both maps take their ids from next, so an id is in one of them at most, and handlers
// run in order of installation.
struct X11DragWatch::Handlers {
  std::map<int, std::function<void()>> down, dragged;
  int next = 0;
  std::function<void()> changed;
};

class X11DragWatch::Installed final : public Monitor {
 public:
  Installed(std::weak_ptr<Handlers> handlers, int id) : handlers_(std::move(handlers)), id_(id) {}
  ~Installed() override {
    auto handlers = handlers_.lock();
    if (!handlers) return;
    handlers->down.erase(id_);
    handlers->dragged.erase(id_);
    // Leads to select(), so the server stops sending events that nobody listens for any more.
    if (handlers->changed) handlers->changed();
  }

 private:
  std::weak_ptr<Handlers> handlers_;
  int id_;
};

std::shared_ptr<X11DragWatch> X11DragWatch::open(const FdWatch& watch, const char* display) {
  Display* events = XOpenDisplay(display);
  if (!events) return nullptr;
  Display* queries = XOpenDisplay(display);
  if (!queries) {
    XCloseDisplay(events);
    return nullptr;
  }
  // From here on the destructor closes both connections, so the failure return below needs no
  // cleanup of its own.
  std::shared_ptr<X11DragWatch> self(new X11DragWatch(events, queries));
  // XIQueryVersion reads the version the client wants and writes back the one the server supports:
  // major is set before the call and tested after it.
  int fixesError = 0, event = 0, error = 0, major = 2, minor = 2;
  if (!XFixesQueryExtension(events, &self->fixesEvent_, &fixesError) ||
      !XQueryExtension(events, "XInputExtension", &self->xiOpcode_, &event, &error) ||
      XIQueryVersion(events, &major, &minor) != Success || major < 2)
    return nullptr;
  XFixesSelectSelectionInput(events, self->root_, self->xdndSelection_, XFixesSetSelectionOwnerNotifyMask);
  XFlush(events);
  std::weak_ptr<X11DragWatch> weak = self;
  // Weak, because the watch owns handlers_: a shared pointer in here would form a cycle and keep
  // both alive.
  self->handlers_->changed = [weak] {
    if (auto s = weak.lock()) s->select();
  };
  // The locked pointer lasts through dispatch(), so a handler that gives up the last outside
  // reference does not destroy the watch in the middle of its loop.
  self->watch_ = watch(ConnectionNumber(events), [weak] {
    if (auto s = weak.lock()) s->dispatch();
  });
  // Replies read while setting up may have queued events the socket will not announce again.
  self->dispatch();
  return self;
}

// Atoms belong to the server, not to a connection, so xdndSelection_, interned on events_, also
// serves for requests on queries_.
X11DragWatch::X11DragWatch(Display* events, Display* queries)
    : events_(events),
      queries_(queries),
      root_(DefaultRootWindow(events)),
      xdndSelection_(XInternAtom(events, "XdndSelection", False)),
      xdndTypeList_(XInternAtom(queries, "XdndTypeList", False)),
      targets_(XInternAtom(queries, "TARGETS", False)),
      answer_(XInternAtom(queries, "QUORVANE_DRAG_TARGETS", False)),
      handlers_(std::make_shared<Handlers>()) {}

X11DragWatch::~X11DragWatch() {
  // The loop must stop watching the socket before the connection behind it is closed.
  watch_.reset();
  handlers_->changed = nullptr;
  if (requestor_) XDestroyWindow(queries_, requestor_);
  XCloseDisplay(queries_);
  XCloseDisplay(events_);
}

// Names are compared exactly, case included: "STRING" becomes the plain-text identifier, while
// "text/html" comes back unchanged.
std::string X11DragWatch::typeFor(std::string_view target) {
  if (target == "text/plain" || target == "UTF8_STRING" || target == "STRING" || target == "TEXT" ||
      target == "text/plain;charset=utf-8" || target == "text/plain;charset=UTF-8")
    return std::string(Pasteboard::plainText);
  if (target == "application/rtf") return "text/rtf";
  return std::string(target);
}

std::unique_ptr<DragWatch::Monitor> X11DragWatch::onLeftMouseDown(std::function<void()> handler) {
  const int id = handlers_->next++;
  handlers_->down.emplace(id, std::move(handler));
  select();
  return std::make_unique<Installed>(handlers_, id);
}

std::unique_ptr<DragWatch::Monitor> X11DragWatch::onLeftMouseDragged(std::function<void()> handler) {
  const int id = handlers_->next++;
  handlers_->dragged.emplace(id, std::move(handler));
  select();
  return std::make_unique<Installed>(handlers_, id);
}

// Raw button events while anyone listens; raw motion only while the button is held and someone
// follows drags, so an idle pointer never wakes the program.
void X11DragWatch::select() {
  // A selection replaces this connection's earlier one for the same window and devices, so the
  // mask is built from nothing each time; with no bit set, delivery ends.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (!handlers_->down.empty() || !handlers_->dragged.empty()) {
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
  }
  // With the button held but only press handlers installed, motion stays off.
  if (held_ && !handlers_->dragged.empty()) XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(events_, root_, &mask, 1);
  XFlush(events_);
}

void X11DragWatch::dispatch() {
  auto fire = [](const std::map<int, std::function<void()>>& handlers) {
    // A handler may drop monitors, its own included.
    std::vector<std::function<void()>> calls;
    for (const auto& [id, handler] : handlers) calls.push_back(handler);
    for (auto& call : calls) call();
  };
  while (XPending(events_)) {
    XEvent event;
    XNextEvent(events_, &event);
    // The server assigns extension event numbers at run time, hence a base plus an offset.
    if (event.type == fixesEvent_ + XFixesSelectionNotify) {
      const auto& notify = reinterpret_cast<const XFixesSelectionNotifyEvent&>(event);
      // A selection that loses its owner is not a new drag: owner A, then none, then B raises the
      // count by two.
      if (notify.selection == xdndSelection_ && notify.subtype == XFixesSetSelectionOwnerNotify &&
          notify.owner != None)
        ++changes_;
      continue;
    }
    XGenericEventCookie& cookie = event.xcookie;
    if (cookie.type != GenericEvent || cookie.extension != xiOpcode_ || !XGetEventData(events_, &cookie))
      continue;
    const auto* raw = static_cast<const XIRawEvent*>(cookie.data);
    const int type = cookie.evtype;
    // For raw button events detail is the button number. It is copied out here because the
    // cookie's data is gone after XFreeEventData.
    const bool left = raw->detail == 1;
    XFreeEventData(events_, &cookie);
    if (type == XI_RawButtonPress && left) {
      // Set before select(), which reads it to decide whether motion is wanted.
      held_ = true;
      select();
      fire(handlers_->down);
    } else if (type == XI_RawButtonRelease && left) {
      held_ = false;
      select();
    } else if (type == XI_RawMotion && held_) {
      // Motion sent before the server took in the smaller mask may still arrive after the release;
      // the test of held_ drops it.
      fire(handlers_->dragged);
    }
  }
}

// The caller's order decides, not the source's: asked for {A, B} while the source lists {B, A}, it
// returns A.
std::optional<std::string> X11DragWatch::dragAvailableType(const std::vector<std::string>& types) const {
  const std::vector<std::string> offeredTypes = offered();
  for (const std::string& type : types)
    if (std::find(offeredTypes.begin(), offeredTypes.end(), type) != offeredTypes.end()) return type;
  return std::nullopt;
}

// Answers from the cache while the drag is the same; otherwise reads the type list on the owner's
// window, and falls back on the targets when that gives nothing.
std::vector<std::string> X11DragWatch::offered() const {
  if (typesOf_ == changes_) return types_;
  const Window owner = XGetSelectionOwner(queries_, xdndSelection_);
  if (owner == None) return {};
  std::vector<std::string> names;
  {
    IgnoredErrors guard(queries_);
    names = atomList(queries_, owner, xdndTypeList_);
  }
  // Sources with only a few types name them in their first message to the target alone. A source
  // is asked once per drag: one that does not answer would otherwise hold the main thread up at every
  // movement. Its answer may still come late, and a type list may still appear on its window.
  if (names.empty()) names = askedOf_ == changes_ ? lateTargets() : askTargets();
  std::vector<std::string> out;
  // Several names can map to one identifier: UTF8_STRING, text/plain and image/png give two
  // entries, not three.
  for (const std::string& name : names) {
    std::string type = typeFor(name);
    if (std::find(out.begin(), out.end(), type) == out.end()) out.push_back(std::move(type));
  }
  // An empty result is not cached, so the next call looks again.
  if (!out.empty()) {
    typesOf_ = changes_;
    types_ = out;
  }
  return out;
}

std::vector<std::string> X11DragWatch::askTargets() const {
  // Noted before the wait, so a source that stays silent counts as asked and later calls go to
  // lateTargets().
  askedOf_ = changes_;
  answered_ = false;
  IgnoredErrors guard(queries_);
  if (!requestor_) {
    XSetWindowAttributes attributes{};
    requestor_ = XCreateWindow(queries_, DefaultRootWindow(queries_), -10, -10, 1, 1, 0, CopyFromParent,
                               InputOnly, CopyFromParent, 0, &attributes);
  }
  // An answer to an earlier drag's question that came after its wait is no answer to this one.
  XEvent stale;
  while (XCheckTypedWindowEvent(queries_, requestor_, SelectionNotify, &stale)) {
  }
  XDeleteProperty(queries_, requestor_, answer_);
  XConvertSelection(queries_, xdndSelection_, targets_, answer_, requestor_, CurrentTime);
  // poll() does not send what Xlib has buffered; without the flush the source would not get the
  // question during the wait.
  XFlush(queries_);
  const auto deadline = std::chrono::steady_clock::now() + targetsWait;
  XEvent event;
  for (;;) {
    if (XCheckTypedWindowEvent(queries_, requestor_, SelectionNotify, &event)) break;
    // Other traffic can end poll() early, so the rest is worked out anew: 150 ms into the 200, at
    // most 50 remain. Less than a millisecond rounds down to 0 and ends the wait.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{ConnectionNumber(queries_), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return readAnswer(event);
}

std::vector<std::string> X11DragWatch::lateTargets() const {
  if (answered_ || !requestor_) return {};
  XEvent event;
  // Reads what the server has sent without waiting for more.
  XEventsQueued(queries_, QueuedAfterReading);
  if (!XCheckTypedWindowEvent(queries_, requestor_, SelectionNotify, &event)) return {};
  IgnoredErrors guard(queries_);
  return readAnswer(event);
}

std::vector<std::string> X11DragWatch::readAnswer(const XEvent& event) const {
  // Set even when the source refuses (property None), so lateTargets() stops looking for a further
  // answer.
  answered_ = true;
  if (event.xselection.property == None) return {};
  std::vector<std::string> names = atomList(queries_, requestor_, answer_);
  XDeleteProperty(queries_, requestor_, answer_);
  return names;
}

bool X11DragWatch::leftMouseDown() const {
  Window rootReturn = None, child = None;
  int rootX = 0, rootY = 0, x = 0, y = 0;
  unsigned int state = 0;
  // Fails when the pointer is on another screen; the state kept from raw events stands in then.
  if (!XQueryPointer(queries_, DefaultRootWindow(queries_), &rootReturn, &child, &rootX, &rootY, &x, &y,
                     &state))
    return held_;
  return (state & Button1Mask) != 0;
}

}  // namespace qv
