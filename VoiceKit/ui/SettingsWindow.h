#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "ports/Windows.h"
#include "ui/SettingsModel.h"

namespace qv {

// The settings window: made with its model on the first request and kept for the rest of the run
// (closing only hides it); later requests bring the same window forward. Main thread only.
class SettingsWindow {
 public:
  static constexpr Size contentSize{520, 640};
  static constexpr std::string_view title = "Quorvane Voice";

  SettingsWindow(SettingsModel::Services services, std::shared_ptr<Windows> windows);
  // Over the installed platform and the shared stores.
  static std::unique_ptr<SettingsWindow> fromPlatform(std::function<void()> showSignIn);
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  // Makes the window on first use, centred; then, every time, shows it with the program ahead of the
  // others and the window key and front.
  void show();

  // Null until the first `show`.
  const std::shared_ptr<Window>& window() const { return window_; }
  const std::shared_ptr<SettingsModel>& model() const { return model_; }

 private:
  SettingsModel::Services services_;
  std::shared_ptr<Windows> windows_;
  std::shared_ptr<SettingsModel> model_;
  std::shared_ptr<Window> window_;
};

}  // namespace qv
