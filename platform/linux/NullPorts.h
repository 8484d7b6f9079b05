#pragma once

// Stand-ins for the ports whose desktop side is not built yet (keys, text insertion, accessibility,
// drags, the floating panels and the windows). Each does nothing and keeps nothing, so the program
// runs safely and for as long as it likes without them: no key is heard or sent, no text is read,
// and panels and windows exist only as state.

#include <algorithm>
#include <any>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ports/Accessibility.h"
#include "ports/DragWatch.h"
#include "ports/EventTaps.h"
#include "ports/KeyMonitor.h"
#include "ports/KeyPoster.h"
#include "ports/Panels.h"
#include "ports/Pasteboard.h"
#include "ports/TextMeasurer.h"
#include "ports/Windows.h"

namespace qv {

class NullKeyMonitor final : public KeyMonitor {
 public:
  std::unique_ptr<Watch> watch(Handler) override { return std::make_unique<Watch>(); }
};

class NullEventTaps final : public EventTaps {
 public:
  class NullTap final : public Tap {
   public:
    void enable(bool) override {}
  };
  std::unique_ptr<Tap> create(const Request&, Callback) override { return std::make_unique<NullTap>(); }
};

// Cannot post: the program says "Finish setup" rather than promise keys it cannot send or hear yet.
class NullKeyPoster final : public KeyPoster {
 public:
  bool canPost() override { return false; }
  std::shared_ptr<void> holdTarget() override { return nullptr; }
  bool onTarget() override { return true; }
  void post(const Event&) override {}
  // Ctrl+V (V with the Control bit), named in the copy-only message.
  Chord pasteChord() override { return Chord{9, 0x40000}; }
};

// No accessibility bus: the caret wing and in-place corrections stay off.
class NullAccessibility final : public Accessibility {
 public:
  bool isAvailable() override { return false; }
  void setMessagingTimeout(double) override {}
  std::optional<int32_t> focusedApplication() override { return std::nullopt; }
  bool setManualAccessibility(int32_t, bool) override { return false; }
  std::shared_ptr<Element> focusedElement() override { return nullptr; }
};

class NullDragWatch final : public DragWatch {
 public:
  std::unique_ptr<Monitor> onLeftMouseDown(std::function<void()>) override {
    return std::make_unique<Monitor>();
  }
  std::unique_ptr<Monitor> onLeftMouseDragged(std::function<void()>) override {
    return std::make_unique<Monitor>();
  }
  int64_t dragChangeCount() const override { return 0; }
  std::optional<std::string> dragAvailableType(const std::vector<std::string>&) const override {
    return std::nullopt;
  }
  bool leftMouseDown() const override { return false; }
};

// A clipboard inside the program: what it is given stays here, the desktop's clipboard is untouched.
class NullPasteboard final : public Pasteboard {
 public:
  int64_t changeCount() const override { return changes_; }
  size_t itemCount() const override { return items_.size(); }
  std::vector<std::string> types(size_t item) const override {
    std::vector<std::string> out;
    if (item < items_.size())
      for (const auto& [type, bytes] : items_[item]) out.push_back(type);
    return out;
  }
  std::optional<std::string> data(size_t item, std::string_view type) const override {
    if (item >= items_.size()) return std::nullopt;
    for (const auto& [t, bytes] : items_[item])
      if (t == type) return bytes;
    return std::nullopt;
  }
  void clearContents() override {
    items_.clear();
    ++changes_;
  }
  bool setString(std::string_view text, std::string_view type) override { return setData(text, type); }
  bool setData(std::string_view bytes, std::string_view type) override {
    if (items_.empty()) items_.emplace_back();
    items_.front().emplace_back(std::string(type), std::string(bytes));
    ++changes_;
    return true;
  }
  bool writeItems(const std::vector<Item>& items) override {
    items_ = items;
    ++changes_;
    return true;
  }

 private:
  std::vector<Item> items_;
  int64_t changes_ = 0;
};

// A panel that remembers where it was put and whether it is shown, and draws nothing.
class NullPanel final : public Panel {
 public:
  explicit NullPanel(Size size) : frame_{0, 0, size.width, size.height} {}
  Rect frame() const override { return frame_; }
  void setOrigin(Point origin) override {
    frame_.x = origin.x;
    frame_.y = origin.y;
  }
  void setSize(Size size) override {
    frame_.width = size.width;
    frame_.height = size.height;
  }
  void setFrame(Rect frame) override { frame_ = frame; }
  std::optional<Workspace::Screen> screen() const override { return std::nullopt; }
  void makeKey() override {}
  void orderFrontRegardless() override { visible_ = true; }
  void orderOut() override { visible_ = false; }
  bool isVisible() const override { return visible_; }

 private:
  Rect frame_;
  bool visible_ = false;
};

class NullPanels final : public Panels {
 public:
  std::shared_ptr<Panel> make(PanelKind, Size size, std::any) override {
    return std::make_shared<NullPanel>(size);
  }
};

class NullWindow final : public Window {
 public:
  void activate() override { visible_ = true; }
  void center() override {}
  void close() override { visible_ = false; }
  bool isVisible() const override { return visible_; }

 private:
  bool visible_ = false;
};

class NullWindows final : public Windows {
 public:
  std::shared_ptr<Window> make(WindowKind, Size, std::string, std::any) override {
    return std::make_shared<NullWindow>();
  }
};

// An estimate for a proportional font: about 0.55 of the point size per byte of text, lines of 1.3
// times the point size.
class NullTextMeasurer final : public TextMeasurer {
 public:
  double width(std::string_view text, double pointSize, Weight) const override {
    return 0.55 * pointSize * double(text.size());
  }
  double height(std::string_view text, double width, double pointSize, Weight weight) const override {
    const double line = 1.3 * pointSize;
    if (width <= 0) return line;
    return line * std::max(1.0, std::ceil(this->width(text, pointSize, weight) / width));
  }
};

}  // namespace qv
