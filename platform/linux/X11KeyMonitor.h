#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <vector>

#include "platform/linux/X11Display.h"
#include "platform/linux/X11EventTaps.h"
#include "ports/KeyMonitor.h"

namespace qv {

// Every key of every application, from the XInput 2 raw key events on the root window, which also
// cover the program's own windows and are delivered whatever grabs are active. Raw events carry no
// modifier state and do not repeat: the monitor tracks the keys held itself, so a second press
// without a release is a repeat (reported once, as one press) and the modifier flags follow the
// left and right keys. The program's own XTest keys are marked with the own-event marker and leave
// the tracked state alone. A key a tap swallows, press and release, is not reported. Main thread only.
class X11KeyMonitor final : public KeyMonitor {
 public:
  // `taps` may be null when the program installs no taps.
  X11KeyMonitor(std::shared_ptr<X11Display> x, std::shared_ptr<X11EventTaps> taps);
  ~X11KeyMonitor() override;

  std::unique_ptr<Watch> watch(Handler handler) override;

 private:
  struct Slot {
    Handler handler;
    bool active = true;
  };
  class X11Watch;

  void onEvent(_XEvent& event);
  void route(uint8_t keycode, bool down, bool own, double timestamp);
  void deliver(const Event& event);
  uint64_t flags() const;

  std::shared_ptr<X11Display> x_;
  std::shared_ptr<X11EventTaps> taps_;
  std::shared_ptr<void> handler_;
  std::shared_ptr<std::vector<std::shared_ptr<Slot>>> slots_;
  // The user's keys held now (never the program's own).
  std::set<uint8_t> pressed_;
  double lastTime_ = 0;
};

}  // namespace qv
