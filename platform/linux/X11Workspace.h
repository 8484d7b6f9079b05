#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/linux/X11Display.h"
#include "ports/Workspace.h"

namespace qv {

// The application in front, from the window manager: the active window (_NET_ACTIVE_WINDOW), its
// WM_CLASS and _NET_WM_PID; re-activation with a _NET_ACTIVE_WINDOW message. Screens, the pointer,
// links and waking come from `base`. Main thread only.
class X11Workspace final : public Workspace {
 public:
  X11Workspace(std::shared_ptr<X11Display> x, std::shared_ptr<Workspace> base);

  std::vector<Screen> screens() const override { return base_->screens(); }
  std::optional<Screen> mainScreen() const override { return base_->mainScreen(); }
  Point mouseLocation() const override { return base_->mouseLocation(); }
  std::optional<RunningApplication> frontmostApplication() const override;
  bool activate(const RunningApplication& application) override;
  bool openURL(const std::string& url) override { return base_->openURL(url); }
  Subscription onWake(std::function<void()> handler) override { return base_->onWake(std::move(handler)); }

  // The id the clean-up styles and the in-place list know an application by, from its WM_CLASS:
  // well-known Linux applications get the id of the same kind of application those lists name; the
  // others their class name, lower-cased.
  // The longest `activate` waits for the window manager to give the window the focus.
  static constexpr std::chrono::milliseconds activationWait{150};

  static std::string applicationId(std::string_view instance, std::string_view windowClass);

 private:
  XId windowOf(const RunningApplication& application) const;

  std::shared_ptr<X11Display> x_;
  std::shared_ptr<Workspace> base_;
};

}  // namespace qv
