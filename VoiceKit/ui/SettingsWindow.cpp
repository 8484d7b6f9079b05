#include "ui/SettingsWindow.h"

#include <string>
#include <utility>

#include "platform/Platform.h"

namespace qv {

SettingsWindow::SettingsWindow(SettingsModel::Services services, std::shared_ptr<Windows> windows)
    : services_(std::move(services)), windows_(std::move(windows)) {}

std::unique_ptr<SettingsWindow> SettingsWindow::fromPlatform(std::function<void()> showSignIn) {
  return std::make_unique<SettingsWindow>(SettingsModel::Services::fromPlatform(std::move(showSignIn)),
                                          platform().windows);
}

void SettingsWindow::show() {
  if (!window_) {
    // The model, and with it the permission refresh, lives as long as the window.
    model_ = SettingsModel::create(services_);
    window_ = windows_->make(WindowKind::settings, contentSize, std::string(title), model_);
    window_->center();
  }
  window_->activate();
}

}  // namespace qv
