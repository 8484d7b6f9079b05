#include "platform/fake/FakeKeyMonitor.h"

#include <algorithm>
#include <utility>

namespace qv {

class FakeKeyMonitor::FakeWatch final : public KeyMonitor::Watch {
 public:
  FakeWatch(std::weak_ptr<Slots> slots, std::shared_ptr<Slot> slot)
      : slots_(std::move(slots)), slot_(std::move(slot)) {}
  ~FakeWatch() override {
    slot_->active = false;
    // The monitor may already be gone; then there is nothing to remove the watcher from.
    if (auto slots = slots_.lock()) std::erase(*slots, slot_);
  }

 private:
  std::weak_ptr<Slots> slots_;
  std::shared_ptr<Slot> slot_;
};

FakeKeyMonitor::FakeKeyMonitor() : slots_(std::make_shared<Slots>()) {}

std::unique_ptr<KeyMonitor::Watch> FakeKeyMonitor::watch(Handler handler) {
  ++watchCalls;
  if (refuse) return nullptr;
  auto slot = std::make_shared<Slot>();
  slot->handler = std::move(handler);
  slots_->push_back(slot);
  return std::make_unique<FakeWatch>(slots_, std::move(slot));
}

size_t FakeKeyMonitor::watchers() const { return slots_->size(); }

void FakeKeyMonitor::deliver(const Event& event) {
  // A copy, so handlers may add or drop watchers while the event goes round; the slots stay alive
  // until the round is over even when their watch is dropped.
  const Slots round = *slots_;
  for (const auto& slot : round) {
    if (slot->active && slot->handler) slot->handler(event);
  }
}

void FakeKeyMonitor::keyDown(uint16_t keyCode, uint64_t flags, double at, int64_t userData) {
  deliver({EventType::keyDown, keyCode, flags, at, userData});
}

void FakeKeyMonitor::flagsChanged(uint16_t keyCode, uint64_t flags, double at, int64_t userData) {
  deliver({EventType::flagsChanged, keyCode, flags, at, userData});
}

}  // namespace qv
