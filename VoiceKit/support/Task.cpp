#include "support/Task.h"

#include <exception>
#include <string>

#include "support/Failure.h"
#include "support/Log.h"

namespace qv {

namespace {
thread_local TaskState* currentState = nullptr;

// Restores the previous "current task" even if a resumption throws.
struct CurrentScope {
  TaskState* saved;
  explicit CurrentScope(TaskState* s) : saved(currentState) { currentState = s; }
  ~CurrentScope() { currentState = saved; }
};
}  // namespace

TaskState* TaskState::current() { return currentState; }

bool cancelled() {
  TaskState* s = TaskState::current();
  return s != nullptr && s->cancelled();
}

TaskState::~TaskState() {
  // Nothing can resume the task any more: release its suspended frames. The
  // root frame owns the frames of the tasks it awaits.
  if (root_ && !done_) {
    auto root = std::exchange(root_, {});
    CurrentScope scope(nullptr);
    root.destroy();
  }
}

void TaskState::start() { resume(root_); }

void TaskState::cancel() {
  if (cancelled_ || done_) return;
  cancelled_ = true;
  if (cancelHook_) {
    auto hook = std::move(cancelHook_);
    cancelHook_ = nullptr;
    hook();
  }
}

void TaskState::resume(std::coroutine_handle<> h) {
  if (done_ || !h) return;
  auto keepAlive = shared_from_this();
  {
    CurrentScope scope(this);
    h.resume();
  }
  finishIfDone();
}

void TaskState::finishIfDone() {
  if (!root_ || !root_.done()) return;
  done_ = true;
  cancelHook_ = nullptr;
  std::exception_ptr error = rootPromise_ ? rootPromise_->exception : nullptr;
  auto root = std::exchange(root_, {});
  root.destroy();
  if (error) {
    // A spawned task has no one to report to; a failure must still be visible.
    try {
      std::rethrow_exception(error);
    } catch (const UserError& e) {
      errorLog("background task failed: " + e.description());
    } catch (const std::exception& e) {
      errorLog(std::string("background task failed: ") + e.what());
    } catch (...) {
      errorLog("background task failed with an unknown exception");
    }
  }
}

bool SleepAwaiter::suspendFor(TaskState* state, std::coroutine_handle<> h) {
  if (state->cancelled()) return false;  // a cancelled sleep goes on at once
  // Exactly one of the timer and the cancel hook wakes the task.
  struct Wake {
    bool fired = false;
    Timer timer;
  };
  auto wake = std::make_shared<Wake>();
  std::weak_ptr<TaskState> weak = state->weak_from_this();
  auto self = state->shared_from_this();
  wake->timer = state->loop().after(seconds, [self, h, wake] {
    if (wake->fired) return;
    wake->fired = true;
    self->clearCancelHook();
    self->resume(h);
  });
  state->setCancelHook([weak, h, wake] {
    auto s = weak.lock();
    if (!s || wake->fired) return;
    wake->fired = true;
    // Posted, not resumed here: `cancel` may be called from deep inside other work.
    s->loop().post([s, h] { s->resume(h); });
    wake->timer.cancel();
  });
  return true;
}

}  // namespace qv
