#include "platform/linux/StdMainLoop.h"

#include <chrono>
#include <vector>

namespace qv {

StdMainLoop::~StdMainLoop() {
  std::deque<std::function<void()>> queue;
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(mutex_);
    queue.swap(queue_);
    for (auto& [key, slot] : timers_) fns.push_back(std::exchange(slot->fn, nullptr));
    timers_.clear();
  }
}

void StdMainLoop::post(std::function<void()> fn) {
  // Notified under the lock: a poster on another thread must be done with the
  // loop before the main thread, woken by this very post, can destroy it.
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fn));
  wake_.notify_one();
}

Timer StdMainLoop::after(double seconds, std::function<void()> fn) {
  auto slot = std::make_shared<Timer::Slot>();
  slot->fn = std::move(fn);
  {
    std::lock_guard lock(mutex_);
    timers_.emplace(std::make_pair(now() + (seconds > 0 ? seconds : 0), sequence_++), slot);
  }
  wake_.notify_one();
  return Timer(slot);
}

double StdMainLoop::now() const {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Date StdMainLoop::wallNow() const { return Date::fromSystem(std::chrono::system_clock::now()); }

int StdMainLoop::run() {
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(mutex_);
      for (;;) {
        if (quitting_) {
          quitting_ = false;
          return exitCode_;
        }
        if (!queue_.empty()) {
          fn = std::move(queue_.front());
          queue_.pop_front();
          break;
        }
        // Drop cancelled timers, then run the first due one or wait for it.
        while (!timers_.empty() && !timers_.begin()->second->fn) timers_.erase(timers_.begin());
        if (!timers_.empty()) {
          double due = timers_.begin()->first.first;
          if (due <= now()) {
            fn = std::exchange(timers_.begin()->second->fn, nullptr);
            timers_.erase(timers_.begin());
            break;
          }
          wake_.wait_for(lock, std::chrono::duration<double>(due - now()));
        } else {
          wake_.wait(lock);
        }
      }
    }
    if (fn) fn();
  }
}

void StdMainLoop::quit(int code) {
  std::lock_guard lock(mutex_);
  quitting_ = true;
  exitCode_ = code;
  wake_.notify_one();
}

}  // namespace qv
