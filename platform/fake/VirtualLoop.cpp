#include "platform/fake/VirtualLoop.h"

#include <chrono>
#include <vector>

namespace qv {

VirtualLoop::VirtualLoop(Date wallStart) : wallStart_(wallStart) {}

VirtualLoop::~VirtualLoop() {
  // Release what pending work captured (suspended tasks among it) outside the
  // lock: destroying it may cancel other timers.
  std::deque<std::function<void()>> queue;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mutex_);
    queue.swap(queue_);
    for (auto& [key, slot] : timers_) fns.push_back(std::exchange(slot->fn, nullptr));
    timers_.clear();
  }
  queue.clear();
  fns.clear();
}

void VirtualLoop::post(std::function<void()> fn) {
  // Notified under the lock: a poster on another thread must be done with the
  // loop before the main thread, woken by this very post, can destroy it.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  posted_.notify_all();
}

Timer VirtualLoop::after(double seconds, std::function<void()> fn) {
  auto slot = std::make_shared<Timer::Slot>();
  slot->fn = std::move(fn);
  std::lock_guard lock(mutex_);
  double due = now_ + (seconds > 0 ? seconds : 0);
  timers_.emplace(std::make_pair(due, sequence_++), slot);
  return Timer(slot);
}

double VirtualLoop::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

Date VirtualLoop::wallNow() const {
  std::lock_guard lock(mutex_);
  return wallStart_.adding(now_ - 1000.0);
}

bool VirtualLoop::runOnePosted() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return false;
    fn = std::move(queue_.front());
    queue_.pop_front();
  }
  if (fn) fn();
  return true;
}

bool VirtualLoop::runOneDueTimer() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->first.first > now_) return false;
      auto slot = it->second;
      it = timers_.erase(it);
      if (slot->fn) {
        // Taken out before running, so cancelling a timer from its own callback is harmless.
        fn = std::exchange(slot->fn, nullptr);
        break;
      }
    }
  }
  if (!fn) return false;
  fn();
  return true;
}

size_t VirtualLoop::runUntilIdle() {
  size_t ran = 0;
  for (;;) {
    if (runOnePosted() || runOneDueTimer()) {
      ++ran;
      continue;
    }
    return ran;
  }
}

void VirtualLoop::purgeCancelled() {
  for (auto it = timers_.begin(); it != timers_.end();) {
    it = it->second->fn ? std::next(it) : timers_.erase(it);
  }
}

std::optional<double> VirtualLoop::nextTimerIn() const {
  std::lock_guard lock(mutex_);
  for (const auto& [key, slot] : timers_) {
    if (slot->fn) return key.first - now_;
  }
  return std::nullopt;
}

void VirtualLoop::advance(double seconds) {
  double target;
  {
    std::lock_guard lock(mutex_);
    target = now_ + (seconds > 0 ? seconds : 0);
  }
  runUntilIdle();
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      purgeCancelled();
      if (timers_.empty() || timers_.begin()->first.first > target) {
        now_ = target;
        break;
      }
      now_ = std::max(now_, timers_.begin()->first.first);
    }
    runUntilIdle();
  }
  runUntilIdle();
}

void VirtualLoop::runAll(double limit) {
  double end = now() + limit;
  runUntilIdle();
  while (auto next = nextTimerIn()) {
    if (now() + *next > end) break;
    advance(*next);
  }
}

bool VirtualLoop::runUntil(const std::function<bool()>& done, double realTimeout) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(realTimeout);
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    std::unique_lock lock(mutex_);
    if (!posted_.wait_until(lock, deadline, [this] { return !queue_.empty(); })) {
      // Not under the lock: a `done` that asks the loop anything would wait on it forever, and a
      // slow test would hang instead of failing.
      lock.unlock();
      return done();
    }
  }
}

size_t VirtualLoop::pendingTimers() const {
  std::lock_guard lock(mutex_);
  size_t n = 0;
  for (const auto& [key, slot] : timers_) n += slot->fn ? 1 : 0;
  return n;
}

}  // namespace qv
