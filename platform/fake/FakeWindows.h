#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "ports/Windows.h"

namespace qv {

// A window that only remembers whether it is shown, key and front, and every call made on it.
class FakeWindow final : public Window {
 public:
  bool visible = false;
  // Key and front, with the program ahead of the others; lost when closed.
  bool key = false;
  // "activate", "center", "close", in order.
  std::vector<std::string> calls;

  void activate() override;
  void center() override;
  void close() override;
  bool isVisible() const override { return visible; }

  size_t count(const std::string& call) const;
};

// Makes fake windows and keeps every one it made, in order, with what it was given.
class FakeWindows final : public Windows {
 public:
  struct Made {
    WindowKind kind;
    Size contentSize;
    std::string title;
    std::any model;
    std::shared_ptr<FakeWindow> window;
  };
  std::vector<Made> made;

  std::shared_ptr<Window> make(WindowKind kind, Size contentSize, std::string title, std::any model) override;

  // The windows of one kind, oldest first.
  std::vector<std::shared_ptr<FakeWindow>> ofKind(WindowKind kind) const;
};

}  // namespace qv
