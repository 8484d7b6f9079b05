#pragma once

// The system's background tasks: lazily started C++20 coroutines that run on
// the main loop and give the thread up only while they wait.
//
//   Task<int> fetch();                         // a coroutine: co_return 42;
//   Task<> step(std::weak_ptr<Owner> weak) {   // owners are held weakly, as parameters
//     co_await sleep(0.15);                    // returns early, without throwing, if cancelled
//     auto self = weak.lock();
//     if (!self || cancelled()) co_return;
//     int n = co_await fetch();                // exceptions of awaited tasks pass through
//   }
//   TaskHandle h = spawn(step(weakThis));      // starts on the main loop
//   h.cancel();
//
// Every resumption happens on the main loop, also when the awaited work ended
// on another thread (`awaitCallback`, `inBackground`). A spawned task and the
// tasks it awaits share one `TaskState`; cancelling it reaches whatever the
// innermost one is waiting for. The state lives as long as something can still
// resume the task (a timer, a posted wake-up, a pending callback); once nothing
// can, the suspended coroutine frames are destroyed, so a task whose waker is
// gone never leaks.
//
// A g++ 12 fault to steer around: a temporary made by aggregate
// initialisation inside a co_await expression (a lambda with captures, a
// braced `Request{...}`) is destroyed twice. Build such values in a local
// first and await with the local; temporaries of types with constructors
// (std::string, std::vector, ...) are not affected. The sanitizer build
// catches a slip as a double free.

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "support/MainLoop.h"

namespace qv {

namespace detail {
struct PromiseBase;
}

class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  explicit TaskState(MainLoop& loop) : loop_(&loop) {}
  ~TaskState();
  TaskState(const TaskState&) = delete;
  TaskState& operator=(const TaskState&) = delete;

  MainLoop& loop() const { return *loop_; }
  bool cancelled() const { return cancelled_; }
  bool done() const { return done_; }

  // Main thread. Marks the task cancelled and wakes the wait it is in, if that
  // wait can be cut short (a sleep goes on at once; a transfer is aborted).
  void cancel();

  // Resumes one coroutine of this task on the main thread, then releases the
  // frames if the task has finished.
  void resume(std::coroutine_handle<> h);

  // The current wait's way to be cut short by `cancel`. Cleared on wake-up.
  void setCancelHook(std::function<void()> hook) { cancelHook_ = std::move(hook); }
  void clearCancelHook() { cancelHook_ = nullptr; }

  // The task whose code is running on this thread right now, if any.
  static TaskState* current();

  void adoptRoot(std::coroutine_handle<> root, detail::PromiseBase* promise) {
    root_ = root;
    rootPromise_ = promise;
  }
  void start();

 private:
  void finishIfDone();

  MainLoop* loop_;
  std::coroutine_handle<> root_;
  detail::PromiseBase* rootPromise_ = nullptr;
  bool cancelled_ = false;
  bool done_ = false;
  std::function<void()> cancelHook_;
};

// True when the task running on this thread was cancelled.
bool cancelled();

// What `spawn` returns: a weak reference to a running task. Dropping it does
// not cancel the task.
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::weak_ptr<TaskState> state) : state_(std::move(state)) {}
  void cancel() const {
    if (auto s = state_.lock()) s->cancel();
  }
  // True while the task can still run: not finished and not abandoned.
  bool running() const {
    auto s = state_.lock();
    return s && !s->done();
  }
  bool isCancelled() const {
    auto s = state_.lock();
    return s && s->cancelled();
  }
  bool empty() const { return state_.expired(); }

 private:
  std::weak_ptr<TaskState> state_;
};

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  TaskState* state = nullptr;
  std::coroutine_handle<> continuation;
  std::exception_ptr exception;

  std::suspend_always initial_suspend() noexcept { return {}; }

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <class P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> h) noexcept {
      auto next = h.promise().continuation;
      return next ? next : std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() { exception = std::current_exception(); }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object();
  template <class U>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }
  T take() {
    if (exception) std::rethrow_exception(exception);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object();
  void return_void() {}
  void take() {
    if (exception) std::rethrow_exception(exception);
  }
};

// Every awaiter of this runtime reaches the shared task state through the
// awaiting coroutine's promise.
template <class P>
concept TaskPromise = std::is_base_of_v<PromiseBase, P>;

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (h_) h_.destroy();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    if (h_) h_.destroy();
  }

  bool valid() const { return static_cast<bool>(h_); }
  Handle release() { return std::exchange(h_, {}); }

  struct Awaiter {
    Handle child;
    bool await_ready() const noexcept { return !child || child.done(); }
    template <detail::TaskPromise P>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) noexcept {
      child.promise().state = parent.promise().state;
      child.promise().continuation = parent;
      return child;  // start the child now; it comes back to the parent when it ends
    }
    T await_resume() { return child.promise().take(); }
  };
  Awaiter operator co_await() const& noexcept { return Awaiter{h_}; }

 private:
  Handle h_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Starts `task` on `loop` (after the work already posted) and returns a handle
// to cancel it. Main thread only. An exception that escapes a spawned task is
// logged, never thrown into the loop.
template <class T>
TaskHandle spawn(MainLoop& loop, Task<T> task) {
  auto state = std::make_shared<TaskState>(loop);
  auto h = task.release();
  if (!h) return TaskHandle();
  h.promise().state = state.get();
  state->adoptRoot(h, &h.promise());
  loop.post([state] { state->start(); });
  return TaskHandle(state);
}
template <class T>
TaskHandle spawn(Task<T> task) {
  return spawn(mainLoop(), std::move(task));
}

// `co_await sleep(s)`: waits `s` seconds of the loop's clock. Goes on at once,
// without throwing, when the task is (or gets) cancelled; check `cancelled()`.
struct SleepAwaiter {
  double seconds;
  bool await_ready() const noexcept { return false; }
  template <detail::TaskPromise P>
  bool await_suspend(std::coroutine_handle<P> h) {
    return suspendFor(h.promise().state, h);
  }
  void await_resume() const noexcept {}

 private:
  bool suspendFor(TaskState* state, std::coroutine_handle<> h);
};
inline SleepAwaiter sleep(double seconds) { return SleepAwaiter{seconds}; }

// Hands the result of a callback-style operation back to a waiting task.
// Copyable and usable from any thread; only the first resolve or reject counts.
template <class T>
class Resolver {
 public:
  struct Pending {
    std::mutex mutex;
    bool settled = false;
    std::optional<T> value;
    std::exception_ptr error;
    std::shared_ptr<TaskState> state;  // keeps the waiting task alive
    std::coroutine_handle<> waiter;
  };

  explicit Resolver(std::shared_ptr<Pending> p) : p_(std::move(p)) {}

  void resolve(T value) const {
    {
      std::lock_guard lock(p_->mutex);
      if (p_->settled) return;
      p_->settled = true;
      p_->value.emplace(std::move(value));
    }
    wake();
  }
  void reject(std::exception_ptr error) const {
    {
      std::lock_guard lock(p_->mutex);
      if (p_->settled) return;
      p_->settled = true;
      p_->error = std::move(error);
    }
    wake();
  }
  bool settled() const {
    std::lock_guard lock(p_->mutex);
    return p_->settled;
  }
  // Resolves with what `work` returns, or rejects with what it throws. The rejection is handed
  // over once the handler has let go of the exception: the task may run to its end meanwhile, and
  // the worker thread calling this must not be the one left to destroy the exception.
  template <class F>
  void settle(F&& work) const {
    std::exception_ptr error;
    try {
      resolve(std::forward<F>(work)());
      return;
    } catch (...) {
      error = std::current_exception();
    }
    reject(std::move(error));
  }

 private:
  void wake() const {
    auto p = p_;
    p->state->loop().post([p] {
      auto state = p->state;
      state->clearCancelHook();
      state->resume(p->waiter);
    });
  }
  std::shared_ptr<Pending> p_;
};

struct NoCancel {
  void operator()() const {}
};

template <class T, class Begin, class Cancel = NoCancel>
struct CallbackAwaiter {
  Begin begin;
  Cancel onCancel;
  // Weak: the frame must not keep its own task alive. While the task resumes,
  // the wake-up that resumes it holds the pending result.
  std::weak_ptr<typename Resolver<T>::Pending> weakPending;

  static constexpr bool hasCancel = !std::is_same_v<Cancel, NoCancel>;

  CallbackAwaiter(Begin b, Cancel c) : begin(std::move(b)), onCancel(std::move(c)) {}

  bool await_ready() const noexcept { return false; }
  template <detail::TaskPromise P>
  void await_suspend(std::coroutine_handle<P> h) {
    auto pending = std::make_shared<typename Resolver<T>::Pending>();
    weakPending = pending;
    TaskState* state = h.promise().state;
    pending->state = state->shared_from_this();
    pending->waiter = h;
    // The hook lives in the state, so it must not own the state: an `onCancel`
    // that captured a Resolver would keep the task alive until it resolves.
    if constexpr (hasCancel) state->setCancelHook(onCancel);
    begin(Resolver<T>(pending));
    if constexpr (hasCancel) {
      if (state->cancelled()) {
        // Cancelled before the wait began: let the operation know at once.
        state->clearCancelHook();
        onCancel();
      }
    }
  }
  T await_resume() {
    auto pending = weakPending.lock();
    // Taken out, so the exception and the value die on this thread even when the
    // worker drops the last reference to `pending` later.
    if (std::exception_ptr error = std::exchange(pending->error, nullptr)) std::rethrow_exception(error);
    T value = std::move(*pending->value);
    pending->value.reset();
    return value;
  }
};

// `T v = co_await awaitCallback<T>(begin, onCancel)`: `begin` receives a
// Resolver and starts the work; the task goes on on the main loop once the
// work resolves (value) or rejects (the exception is rethrown in the task).
// `onCancel`, if given, runs on the main thread when the task is cancelled
// during the wait; the work should then resolve or reject soon.
//
// Bind the awaiter to a local when its lambdas capture anything:
//   auto wait = awaitCallback<int>([request](Resolver<int> r) {...});
//   int v = co_await wait;
// See the g++ 12 note at the top of this file.
template <class T, class Begin>
CallbackAwaiter<T, Begin> awaitCallback(Begin begin) {
  return CallbackAwaiter<T, Begin>(std::move(begin), NoCancel{});
}
template <class T, class Begin, class Cancel>
CallbackAwaiter<T, Begin, Cancel> awaitCallback(Begin begin, Cancel onCancel) {
  return CallbackAwaiter<T, Begin, Cancel>(std::move(begin), std::move(onCancel));
}

// Runs blocking `work` on a thread of its own and goes on with its result on
// the main loop. Exceptions thrown by `work` arrive in the task.
template <class F, class R = std::invoke_result_t<F>>
requires(!std::is_void_v<R>) auto inBackground(F work) {
  return awaitCallback<R>([work = std::move(work)](Resolver<R> r) mutable {
    std::thread([work = std::move(work), r]() mutable { r.settle(work); }).detach();
  });
}

}  // namespace qv
