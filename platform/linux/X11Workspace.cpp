#include "platform/linux/X11Workspace.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <cctype>
#include <chrono>
#include <thread>
#include <utility>

namespace qv {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// WM_CLASS names (instance or class, lower case) → the id the style lists use for that kind of
// application. A name ending in '*' matches every name it begins.
constexpr std::array<std::pair<std::string_view, std::string_view>, 44> known = {{
    {"slack", "com.tinyspeck.slackmacgap"},
    {"discord", "com.hnc.discord"},
    {"telegram-desktop", "org.telegram.desktop"},
    {"telegramdesktop", "org.telegram.desktop"},
    {"signal", "org.whispersystems.signal-desktop"},
    {"signal-desktop", "org.whispersystems.signal-desktop"},
    {"thunderbird", "com.apple.mail"},
    {"thunderbird-esr", "com.apple.mail"},
    {"evolution", "com.apple.mail"},
    {"code", "com.microsoft.vscode"},
    {"code - oss", "com.microsoft.vscode"},
    {"vscodium", "com.microsoft.vscode"},
    {"jetbrains-*", "com.jetbrains"},
    {"obsidian", "md.obsidian"},
    {"libreoffice-writer", "com.microsoft.word"},
    {"soffice", "com.microsoft.word"},
    {"gedit", "com.apple.textedit"},
    {"org.gnome.gedit", "com.apple.textedit"},
    {"gnome-text-editor", "com.apple.textedit"},
    {"org.gnome.texteditor", "com.apple.textedit"},
    {"kate", "com.apple.textedit"},
    {"firefox", "org.mozilla.firefox"},
    {"firefox-esr", "org.mozilla.firefox"},
    {"navigator", "org.mozilla.firefox"},
    {"chromium", "org.chromium.chromium"},
    {"chromium-browser", "org.chromium.chromium"},
    {"google-chrome", "com.google.chrome"},
    {"brave-browser", "com.brave.browser"},
    {"microsoft-edge", "com.microsoft.edgemac"},
    {"epiphany", "org.gnome.epiphany"},
    {"org.gnome.epiphany", "org.gnome.epiphany"},
    {"xterm", "com.apple.terminal"},
    {"urxvt", "com.apple.terminal"},
    {"gnome-terminal", "com.apple.terminal"},
    {"gnome-terminal-server", "com.apple.terminal"},
    {"konsole", "com.apple.terminal"},
    {"kitty", "com.apple.terminal"},
    {"alacritty", "com.apple.terminal"},
    {"tilix", "com.apple.terminal"},
    {"xfce4-terminal", "com.apple.terminal"},
    {"terminator", "com.apple.terminal"},
    {"wezterm", "com.apple.terminal"},
    {"org.wezfurlong.wezterm", "com.apple.terminal"},
    {"zed", "dev.zed.zed"},
}};

std::optional<std::string_view> lookup(const std::string& name) {
  for (auto [key, id] : known) {
    if (key.ends_with('*') ? name.starts_with(key.substr(0, key.size() - 1)) : name == key) return id;
  }
  return std::nullopt;
}

}  // namespace

X11Workspace::X11Workspace(std::shared_ptr<X11Display> x, std::shared_ptr<Workspace> base)
    : x_(std::move(x)), base_(std::move(base)) {}

std::string X11Workspace::applicationId(std::string_view instance, std::string_view windowClass) {
  const std::string a = lower(instance), b = lower(windowClass);
  // LibreOffice names the module in the instance; its class is the same for every module.
  if (a == "libreoffice-writer" || b == "libreoffice-writer") return "com.microsoft.word";
  if (auto id = lookup(a)) return std::string(*id);
  if (auto id = lookup(b)) return std::string(*id);
  return b.empty() ? a : b;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication() const {
  const ::Window window = x_->activeWindow();
  if (!window) return std::nullopt;
  const auto [instance, windowClass] = x_->windowClass(window);
  RunningApplication app;
  app.bundleID = applicationId(instance, windowClass);
  app.pid = x_->windowPid(window).value_or(0);
  app.name = x_->windowName(window);
  app.window = window;
  return app;
}

XId X11Workspace::windowOf(const RunningApplication& application) const {
  Display* dpy = x_->display();
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  ::Window found = 0;
  // The most recently stacked window of the application.
  if (XGetWindowProperty(dpy, x_->root(), x_->atom("_NET_CLIENT_LIST_STACKING"), 0, 4096, False, XA_WINDOW,
                         &type, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    const auto* windows = reinterpret_cast<const unsigned long*>(data);
    for (unsigned long i = count; i-- > 0 && !found;) {
      // The very window the user was in, while it is still open: another window of the same
      // application holds other text.
      if (application.window ? windows[i] == application.window
                             : x_->windowPid(::Window(windows[i])) == application.pid)
        found = ::Window(windows[i]);
    }
  }
  if (data) XFree(data);
  return found;
}

bool X11Workspace::activate(const RunningApplication& application) {
  if (application.pid <= 0 && !application.window) return false;
  const ::Window window = windowOf(application);
  if (!window) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = x_->atom("_NET_ACTIVE_WINDOW");
  event.xclient.format = 32;
  event.xclient.data.l[0] = 2;  // from a pager: the window manager does not second-guess it
  event.xclient.data.l[1] = long(x_->lastTime());
  event.xclient.data.l[2] = long(x_->activeWindow());
  XSendEvent(x_->display(), x_->root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(x_->display());
  // What follows an activation is usually a paste into that window: wait (briefly) until the window
  // manager has given it the focus.
  const auto deadline = std::chrono::steady_clock::now() + activationWait;
  while (x_->activeWindow() != window) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace qv
