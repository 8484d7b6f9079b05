/*
 * Makes the settings window on the first request and brings the same one forward afterwards. The
 * model is created first and handed to the window, then told how to see whether that window is
 * visible; later requests restart its permission refresh.
 */
#include "ui/SettingsWindow.h"

#include <string>
#include <utility>

#include "ports/Platform.h"

namespace qv {

SettingsWindow::SettingsWindow(SettingsModel::Services services, std::shared_ptr<Windows> windows)
    : services_(std::move(services)), windows_(std::move(windows)) {}

std::unique_ptr<SettingsWindow> SettingsWindow::fromPlatform(std::function<void()> showSignIn) {
  return std::make_unique<SettingsWindow>(SettingsModel::Services::fromPlatform(std::move(showSignIn)),
                                          platform().windows);
}

void SettingsWindow::show() {
  if (!window_) {
    // The model lives as long as the window; its permission refresh runs only while it is shown.
    model_ = SettingsModel::create(services_);
    window_ = windows_->make(WindowKind::settings, contentSize, std::string(title), model_);
    // The lambda holds the window weakly, and a window that is gone counts as hidden.
    model_->whileShown([weak = std::weak_ptr<Window>(window_)] {
      auto window = weak.lock();
      return window && window->isVisible();
    });
    window_->center();
  } else {
    model_->resume();
  }
  window_->activate();
}

}  // namespace qv
