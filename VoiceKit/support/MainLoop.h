#pragma once

#include <functional>
#include <memory>

#include "support/Date.h"

namespace qv {

// A handle to one pending `MainLoop::after` call. Dropping the handle cancels
// the call (every registration is RAII here); `detach()` lets it run anyway.
class [[nodiscard]] Timer {
 public:
  // Shared between the loop's queue and the handle: cancelling drops the
  // callback at once, so whatever it captured is released right away.
  struct Slot {
    std::function<void()> fn;
  };

  Timer() = default;
  explicit Timer(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept {
    if (this != &other) {
      cancel();
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  ~Timer() { cancel(); }

  // Main thread only. Harmless when the call already ran or was cancelled.
  void cancel() {
    if (slot_) {
      auto fn = std::move(slot_->fn);
      slot_->fn = nullptr;
      slot_.reset();
      // `fn` dies here, outside the slot, so its captures may safely own timers.
    }
  }
  void detach() { slot_.reset(); }
  bool pending() const { return slot_ && slot_->fn; }

 private:
  std::shared_ptr<Slot> slot_;
};

// The main thread's event loop. Every controller, observable and task of the
// system lives on it; other threads hand results back with `post`.
class MainLoop {
 public:
  virtual ~MainLoop() = default;

  // Runs `fn` on the main thread after the work already posted. Any thread.
  virtual void post(std::function<void()> fn) = 0;
  // Runs `fn` on the main thread once `seconds` have passed. Main thread only.
  virtual Timer after(double seconds, std::function<void()> fn) = 0;
  // Monotonic seconds; only differences mean anything.
  virtual double now() const = 0;
  // Calendar time.
  virtual Date wallNow() const = 0;
};

// The host installs the loop once at start (the program's entry, or a test
// fixture); the logic only posts to it.
void installMainLoop(MainLoop* loop);
MainLoop& mainLoop();
bool hasMainLoop();

}  // namespace qv
