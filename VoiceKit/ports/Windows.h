#pragma once

#include <any>
#include <memory>
#include <string>

#include "ports/Workspace.h"

namespace qv {

// What an ordinary window shows. The host draws the view that belongs to each kind, with that kind's
// chrome.
enum class WindowKind {
  // Titled, closable and miniaturizable, with a grouped form.
  settings,
  // Titled and closable with the title hidden, a transparent title bar over a full-size content area,
  // movable by dragging its background, black in a dark appearance and white otherwise.
  signIn,
};

// An ordinary titled window of the program. Closing it only hides it: the window and its view stay
// for the rest of the run and are shown again on the next request. Main thread only.
class Window {
 public:
  virtual ~Window() = default;

  // Shows the window, brings the program ahead of the other applications and makes the window key
  // and front, so it takes typing at once.
  virtual void activate() = 0;
  // Centres the window on the screen the user works on.
  virtual void center() = 0;
  // Hides the window, as its close button does.
  virtual void close() = 0;
  virtual bool isVisible() const = 0;
};

class Windows {
 public:
  virtual ~Windows() = default;

  // Makes a hidden window of `kind` whose content area is `contentSize` points, titled `title`.
  // `model` is what its view draws (a std::shared_ptr<SettingsModel> for the settings window, a
  // std::shared_ptr<SignInModel> for the sign-in window); the window keeps it as long as it lives.
  virtual std::shared_ptr<Window> make(WindowKind kind, Size contentSize, std::string title,
                                       std::any model) = 0;
};

}  // namespace qv
