#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "ports/Accessibility.h"

namespace qv {

// The desktop's accessibility bus through libatspi: the focused element, its text, caret and
// selection, where a range is drawn, and edits through the editable-text interface. The toolkits
// count offsets differently (GTK in code points, Qt in UTF-16 units); the element converts to and
// from the UTF-16 units of the port. Every call to an application waits at most the messaging
// timeout, so a hung application costs that much per call and no more. Main thread only.
class AtspiAccessibility final : public Accessibility {
 public:
  // The process id of the application in front, when the window manager can tell it: the focused
  // element is then looked for in that application alone, so other (perhaps hung) applications are
  // never asked.
  using FrontPid = std::function<std::optional<int32_t>()>;

  // Null when the accessibility bus does not answer.
  static std::shared_ptr<AtspiAccessibility> open(FrontPid frontPid = {});
  ~AtspiAccessibility() override;

  bool isAvailable() override { return true; }
  void setMessagingTimeout(double seconds) override;
  std::optional<int32_t> focusedApplication() override;
  // Turns the desktop-wide switch on (`org.a11y.Status` `IsEnabled`) that makes applications started
  // afterwards build their trees. Never turns it off: other assistive programs may depend on it.
  bool setManualAccessibility(int32_t pid, bool on) override;
  std::shared_ptr<Element> focusedElement() override;

  // The offset conversion, in UTF-16 units of `text` and the element's own units (code points when
  // `codePoints`). Offsets inside a surrogate pair round down for starts, up for ends.
  static int64_t toElementUnits(std::u16string_view text, int64_t offset, bool codePoints, bool roundUp);
  static int64_t fromElementUnits(std::u16string_view text, int64_t offset, bool codePoints);

  AtspiAccessibility(const AtspiAccessibility&) = delete;
  AtspiAccessibility& operator=(const AtspiAccessibility&) = delete;

 private:
  explicit AtspiAccessibility(FrontPid frontPid);
  class AtspiElement;

  FrontPid frontPid_;
  int timeoutMs_ = 0;
  // The element found last: asking whether it still has the focus is one call instead of a walk.
  std::shared_ptr<AtspiElement> last_;
};

}  // namespace qv
