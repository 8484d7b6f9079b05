#pragma once

#include <memory>

#include "ports/Windows.h"

class QWidget;

namespace qv {

// An ordinary window of the program holding the settings or the sign-in view. Closing it only hides
// it. Main thread only.
class QtWindow final : public Window {
 public:
  explicit QtWindow(std::unique_ptr<QWidget> widget);
  ~QtWindow() override;

  void activate() override;
  void center() override;
  void close() override;
  bool isVisible() const override;

  QWidget* widget() const { return widget_.get(); }

 private:
  std::unique_ptr<QWidget> widget_;
};

class QtWindows final : public Windows {
 public:
  std::shared_ptr<Window> make(WindowKind kind, Size contentSize, std::string title, std::any model) override;
};

}  // namespace qv
