#pragma once

#include <memory>
#include <string_view>

#include "ports/Windows.h"
#include "ui/SignInModel.h"

namespace qv {

// The one sign-in window: made with its model on first use and kept for the rest of the run (closing
// only hides it, and the fields keep their text); every `show` brings it forward. "done >" closes it.
// Main thread only.
class SignInWindow {
 public:
  static constexpr Size contentSize{400, 420};
  // Kept for the desktop's window lists; the window does not show it.
  static constexpr std::string_view title = "quorVane";

  SignInWindow(SignInModel::Services services, std::shared_ptr<Windows> windows);
  // Over the installed platform and the shared account.
  static std::unique_ptr<SignInWindow> fromPlatform();
  SignInWindow(const SignInWindow&) = delete;
  SignInWindow& operator=(const SignInWindow&) = delete;

  // Makes the window on first use, centred; then, every time, shows it with the program ahead of the
  // others and the window key and front.
  void show();
  // Hides the window; harmless before the first `show`.
  void close();

  // Null until the first `show`.
  const std::shared_ptr<Window>& window() const { return window_; }
  const std::shared_ptr<SignInModel>& model() const { return model_; }

 private:
  SignInModel::Services services_;
  std::shared_ptr<Windows> windows_;
  std::shared_ptr<SignInModel> model_;
  std::shared_ptr<Window> window_;
};

}  // namespace qv
