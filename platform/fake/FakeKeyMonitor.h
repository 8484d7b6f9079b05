#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ports/KeyMonitor.h"

namespace qv {

// A keyboard the test types on: every event it is given goes to each installed watcher, in the order
// they were installed. Records how many watchers were ever installed and how many still are.
class FakeKeyMonitor final : public KeyMonitor {
 public:
  FakeKeyMonitor();

  // While set, `watch` fails as it does on a desktop that cannot watch keys.
  bool refuse = false;
  // Every `watch` call, refused or not.
  size_t watchCalls = 0;

  std::unique_ptr<Watch> watch(Handler handler) override;

  // The watchers installed now.
  size_t watchers() const;

  // One event as the desktop reports it. A watcher dropped by an earlier handler of the same event
  // does not get it.
  void deliver(const Event& event);
  void keyDown(uint16_t keyCode, uint64_t flags, double at, int64_t userData = 0);
  void flagsChanged(uint16_t keyCode, uint64_t flags, double at, int64_t userData = 0);

 private:
  struct Slot {
    Handler handler;
    bool active = true;
  };
  using Slots = std::vector<std::shared_ptr<Slot>>;
  class FakeWatch;

  std::shared_ptr<Slots> slots_;
};

}  // namespace qv
