#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ports/Workspace.h"

namespace qv {

// The desktop's accessibility interface: which application and which element have the focus, and
// the text of that element. Only the caret wing and in-place corrections use it, and both do without
// it quietly; posting and catching keys are the key poster's (see `KeyPoster::canPost`). Text offsets
// and lengths count UTF-16 code units, as the interfaces of the desktops do (the implementation
// converts where its desktop counts otherwise). Every call may fail or time out; failures come back
// as nothing or false. Main thread only.
class Accessibility {
 public:
  // A stretch of an element's text; length 0 is a bare caret.
  struct TextRange {
    int64_t location = 0;
    int64_t length = 0;
    bool operator==(const TextRange&) const = default;
  };

  // One element of some application's accessibility tree; a handle that stays valid while held.
  class Element {
   public:
    virtual ~Element() = default;
    // The whole text of the element; nothing when it has no text value.
    virtual std::optional<std::u16string> value() = 0;
    virtual std::optional<TextRange> selectedTextRange() = 0;
    // Selects `range` (or places the caret when its length is 0). False when refused.
    virtual bool setSelectedTextRange(TextRange range) = 0;
    // Replaces the selected text with `text`. False when refused.
    virtual bool setSelectedText(std::u16string_view text) = 0;
    // Where `range` is drawn on screen: origin at the top-left of the primary screen, y down.
    virtual std::optional<Rect> boundsForRange(TextRange range) = 0;
  };

  virtual ~Accessibility() = default;

  // Whether the interface answers at all (on Linux desktops: the accessibility bus is there). No
  // permission is involved, and without it the other calls only fail. Asked on every caret poll, so it
  // must answer at once.
  virtual bool isAvailable() = 0;
  // How long any one call may wait for an application's answer before it fails.
  virtual void setMessagingTimeout(double seconds) = 0;
  // The process id of the application that has the focus.
  virtual std::optional<int32_t> focusedApplication() = 0;
  // Asks an application to build its accessibility tree even though no assistive technology is on
  // (browsers and web-view based applications build it lazily). False when refused.
  virtual bool setManualAccessibility(int32_t pid, bool on) = 0;
  // The element that has the keyboard focus, system-wide; null when none.
  virtual std::shared_ptr<Element> focusedElement() = 0;
};

}  // namespace qv
