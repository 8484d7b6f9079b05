/*
 * Makes the sign-in window together with its model on first use and reuses both, so the "done >"
 * callback is connected once and typed text survives closing.
 */
#include "ui/SignInWindow.h"

#include <string>
#include <utility>

#include "ports/Platform.h"

namespace qv {

SignInWindow::SignInWindow(SignInModel::Services services, std::shared_ptr<Windows> windows)
    : services_(std::move(services)), windows_(std::move(windows)) {}

std::unique_ptr<SignInWindow> SignInWindow::fromPlatform() {
  return std::make_unique<SignInWindow>(SignInModel::Services::fromPlatform(), platform().windows);
}

void SignInWindow::show() {
  if (!window_) {
    model_ = SignInModel::create(services_);
    window_ = windows_->make(WindowKind::signIn, contentSize, std::string(title), model_);
    // The window holds the model, so the model holds the window only weakly.
    model_->onDone = [weak = std::weak_ptr<Window>(window_)] {
      if (auto window = weak.lock()) window->close();
    };
    // Centred only when made, so showing the window again does not ask for it to be moved.
    window_->center();
  }
  window_->activate();
}

void SignInWindow::close() {
  if (window_) window_->close();
}

}  // namespace qv
