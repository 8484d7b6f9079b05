/*
 * Tests coroutine tasks, their cancellation, callbacks from other threads and timers, mostly on a
 * loop whose clock moves only when told to. Spawned coroutines append to a trace, and each test
 * drives the loop and compares the trace with the expected order. runUntilIdle runs what is ready
 * without passing time, advance and runAll move the virtual clock, and runUntil waits in real time
 * for other threads. A main loop must be installed before spawn is called without a loop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/CapturingLogger.h"
#include "platform/fake/VirtualLoop.h"
#include "support/Failure.h"
#include "support/Task.h"

namespace qv {
namespace {

class TaskTest : public ::testing::Test {
 protected:
  VirtualLoop loop;
  // Declared after the loop, so it is destroyed first and the installed loop never outlives its
  // scope.
  ScopedMainLoop scope{loop};
  ScopedCapturingLogger log;
  std::vector<std::string> trace;
};

// A wait that runs out of real time asks its condition once more and fails; the condition may ask
// the loop about itself (what time it is, what is pending) without the wait hanging.
TEST(VirtualLoopWait, RunningOutOfTimeFailsEvenWhenTheConditionAsksTheLoop) {
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  int asked = 0;
  EXPECT_FALSE(loop.runUntil(
      [&] {
        ++asked;
        return loop.now() < 0 || loop.pendingTimers() > 0;
      },
      0.05));
  EXPECT_EQ(asked, 2) << "once before the wait and once after it";
}

// The name is taken by value because the coroutine outlives the call that made it; a reference to
// the temporary would dangle by the time the body runs. A cancelled sleep returns normally, so the
// task has to ask cancelled() itself.
Task<> sleeper(std::vector<std::string>* trace, std::string name, double seconds) {
  trace->push_back(name + " start");
  co_await sleep(seconds);
  trace->push_back(name + (cancelled() ? " cancelled" : " woke"));
}

TEST_F(TaskTest, SpawnStartsOnTheLoopNotInline) {
  auto h = spawn(sleeper(&trace, "a", 1));
  EXPECT_TRUE(trace.empty());
  // Runs the start of the task but passes no time, so the one-second sleep is still pending and
  // the handle still running.
  loop.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"a start"}));
  EXPECT_TRUE(h.running());
}

TEST_F(TaskTest, SleepsWakeInOrderOfTheirDeadlinesOnTheVirtualClock) {
  auto a = spawn(sleeper(&trace, "a", 0.3));
  auto b = spawn(sleeper(&trace, "b", 0.1));
  auto c = spawn(sleeper(&trace, "c", 0.2));
  loop.runUntilIdle();
  // At 0.15 only b's deadline of 0.1 has passed. The second step reaches 0.3 and wakes c, due at
  // 0.2, before a, due at 0.3.
  loop.advance(0.15);
  EXPECT_EQ(trace.back(), "b woke");
  loop.advance(0.15);
  EXPECT_EQ(trace, (std::vector<std::string>{"a start", "b start", "c start", "b woke", "c woke", "a woke"}));
  EXPECT_FALSE(a.running());
  EXPECT_EQ(loop.pendingTimers(), 0u);
}

TEST_F(TaskTest, EqualDeadlinesKeepTheOrderTheyWereSet) {
  auto a = spawn(sleeper(&trace, "a", 0.5));
  auto b = spawn(sleeper(&trace, "b", 0.5));
  // Unlike runUntilIdle, this also moves the clock on, so the sleeps come due.
  loop.runAll();
  EXPECT_EQ(trace, (std::vector<std::string>{"a start", "b start", "a woke", "b woke"}));
}

TEST_F(TaskTest, CancelDuringSleepGoesOnAtOnceWithoutTime) {
  auto h = spawn(sleeper(&trace, "a", 3));
  loop.runUntilIdle();
  double before = loop.now();
  h.cancel();
  EXPECT_EQ(trace.size(), 1u) << "a cancelled sleep is woken through the loop, not inside cancel()";
  loop.runUntilIdle();
  EXPECT_EQ(trace.back(), "a cancelled");
  EXPECT_EQ(loop.now(), before);
  EXPECT_FALSE(h.running());
  EXPECT_EQ(loop.pendingTimers(), 0u) << "the timer of the cut-short sleep is gone";
}

Task<> twoSleeps(std::vector<std::string>* trace) {
  co_await sleep(1);
  trace->push_back(cancelled() ? "first cancelled" : "first woke");
  co_await sleep(10);  // already cancelled: must not wait
  trace->push_back(cancelled() ? "second skipped" : "second woke");
}

// No time is advanced here, so both sleeps can end only through the cancellation: the first is cut
// short, the second never waits.
TEST_F(TaskTest, SleepAfterCancellationDoesNotWait) {
  auto h = spawn(twoSleeps(&trace));
  loop.runUntilIdle();
  h.cancel();
  loop.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"first cancelled", "second skipped"}));
}

// Cancelling early does not skip the body. The task starts, its sleep returns at once, and the
// code after it runs.
TEST_F(TaskTest, CancelBeforeStartStillRunsTheTaskAsCancelled) {
  auto h = spawn(sleeper(&trace, "a", 5));
  h.cancel();
  loop.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"a start", "a cancelled"}));
}

Task<int> answer(double delay) {
  co_await sleep(delay);
  co_return 42;
}
Task<int> failing() {
  co_await sleep(0.1);
  throw UserError("The service could not be reached.");
}
Task<> caller(std::vector<std::string>* trace) {
  int v = co_await answer(0.5);
  trace->push_back("got " + std::to_string(v));
  try {
    co_await failing();
    trace->push_back("no throw");
  } catch (const UserError& e) {
    trace->push_back("caught " + e.description());
  }
  // A task held in a variable can be awaited later as well, not only the temporary from a call.
  auto t = answer(0);
  trace->push_back("again " + std::to_string(co_await t));
}

TEST_F(TaskTest, TasksAwaitTasksAndExceptionsCrossTheAwait) {
  // The handle is dropped at once and the task still runs to its end: letting go of a task handle
  // does not cancel the task, unlike a timer handle.
  spawn(caller(&trace));
  loop.runAll();
  EXPECT_EQ(trace,
            (std::vector<std::string>{"got 42", "caught The service could not be reached.", "again 42"}));
}

// The cancel goes to the outer handle, but it is the inner sleep that must be cut short. Both
// levels then see cancelled() as true, and the outer one continues after its await.
Task<> nestedSleeper(std::vector<std::string>* trace) {
  co_await sleeper(trace, "inner", 5);
  trace->push_back(cancelled() ? "outer sees cancel" : "outer goes on");
}

TEST_F(TaskTest, CancellingReachesTheInnermostAwaitedTask) {
  auto h = spawn(nestedSleeper(&trace));
  loop.runUntilIdle();
  h.cancel();
  loop.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"inner start", "inner cancelled", "outer sees cancel"}));
}

Task<> throwsOut() {
  co_await sleep(0.1);
  throw std::runtime_error("boom");
}

TEST_F(TaskTest, AnExceptionEscapingASpawnedTaskIsLoggedNotThrown) {
  auto h = spawn(throwsOut());
  // Nobody awaits the spawned task, so its exception has no caller to reach. It must end up as one
  // error message and leave the loop running.
  EXPECT_NO_THROW(loop.runAll());
  EXPECT_FALSE(h.running());
  auto errors = log->messages("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("boom"), std::string::npos);
}

struct Owner {
  std::vector<std::string> trace;
};

// Holds only a weak pointer across the sleep, so a waiting task does not keep its owner alive. The
// lock comes after the wait and lasts for the remaining work.
Task<> ownedStep(std::weak_ptr<Owner> weak, std::vector<std::string>* outside) {
  co_await sleep(0.15);
  auto self = weak.lock();
  if (!self || cancelled()) {
    outside->push_back("owner gone");
    co_return;
  }
  self->trace.push_back("ran");
}

TEST_F(TaskTest, ATaskWhoseOwnerIsGoneDoesNothing) {
  auto owner = std::make_shared<Owner>();
  spawn(ownedStep(owner, &trace));
  auto kept = std::make_shared<Owner>();
  spawn(ownedStep(kept, &trace));
  loop.runUntilIdle();
  // Both tasks are already asleep when the last strong reference goes. Advancing 0.2 passes their
  // 0.15 deadline, and only the one with a living owner acts on it.
  owner.reset();
  loop.advance(0.2);
  EXPECT_EQ(trace, (std::vector<std::string>{"owner gone"}));
  EXPECT_EQ(kept->trace, (std::vector<std::string>{"ran"}));
}

// Lives as a local inside a coroutine, so the flag turns true when the coroutine's frame is
// destroyed, even if the body never resumes.
struct DestructionProbe {
  bool* destroyed;
  ~DestructionProbe() { *destroyed = true; }
};

Task<> waitsForever(bool* destroyed) {
  DestructionProbe probe{destroyed};
  co_await awaitCallback<int>([](Resolver<int>) { /* drops the resolver: nothing will ever resolve */ });
  ADD_FAILURE() << "resumed without a resolution";
}

TEST_F(TaskTest, ATaskNothingCanWakeIsReleasedNotLeaked) {
  bool destroyed = false;
  auto h = spawn(waitsForever(&destroyed));
  loop.runUntilIdle();
  // With the last resolver gone nothing can resume the task, so its frame is freed and the handle
  // becomes empty.
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(h.empty());
}

TEST_F(TaskTest, DestroyingTheLoopReleasesSleepingTasks) {
  bool destroyed = false;
  {
    VirtualLoop other;
    // The flag is passed as a parameter, not captured: the closure is a temporary that dies with
    // this statement, while parameters are copied into the coroutine frame and last as long as it
    // does.
    spawn(other, [](bool* d) -> Task<> {
      DestructionProbe probe{d};
      co_await sleep(100);
    }(&destroyed));
    other.runUntilIdle();
    EXPECT_FALSE(destroyed);
  }
  EXPECT_TRUE(destroyed);
}

// Covers a resolver called on a foreign thread, a value returned from background work, and an
// exception thrown there. Each one must bring the coroutine back on the thread that runs the loop.
Task<> awaitsThread(std::vector<std::string>* trace, std::thread::id mainId) {
  int v = co_await awaitCallback<int>([](Resolver<int> r) { std::thread([r] { r.resolve(7); }).detach(); });
  trace->push_back("value " + std::to_string(v) +
                   (std::this_thread::get_id() == mainId ? " on main" : " elsewhere"));
  std::string s = co_await inBackground([] { return std::string("from worker"); });
  trace->push_back(s + (std::this_thread::get_id() == mainId ? " on main" : " elsewhere"));
  try {
    co_await inBackground([]() -> int { throw std::runtime_error("worker failed"); });
  } catch (const std::exception& e) {
    trace->push_back(e.what());
  }
}

TEST_F(TaskTest, WorkFinishedOnAnotherThreadResumesOnTheMainLoop) {
  auto h = spawn(awaitsThread(&trace, std::this_thread::get_id()));
  // Waits in real time, because the loop may be idle while a worker thread is still busy;
  // runUntilIdle could return too early.
  ASSERT_TRUE(loop.runUntil([&] { return !h.running(); }));
  EXPECT_EQ(trace, (std::vector<std::string>{"value 7 on main", "from worker on main", "worker failed"}));
}

TEST_F(TaskTest, PostsFromManyThreadsAllArriveOnce) {
  std::atomic<int> sum{0};
  // A plain int is enough because the posted functions run on the loop's thread, not on the
  // threads that post them.
  int ran = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 250; ++i)
        loop.post([&] {
          ++ran;
          sum += 1;
        });
    });
  }
  // Joining first means that all 4 x 250 = 1000 posts are queued before the loop is drained.
  for (auto& th : threads) th.join();
  loop.runUntilIdle();
  EXPECT_EQ(ran, 1000);
  EXPECT_EQ(sum.load(), 1000);
}

// The starter stores a function that rejects the wait, and the cancel hook calls it. The wait
// therefore ends with the hook's own exception, "aborted", and not with a silent return.
Task<> cancellableWait(std::vector<std::string>* trace, std::shared_ptr<std::function<void()>> abort) {
  try {
    // Lambdas with captures go into a local before the co_await (see Task.h).
    auto wait = awaitCallback<int>(
        [abort](Resolver<int> r) {
          *abort = [r] { r.reject(std::make_exception_ptr(std::runtime_error("aborted"))); };
        },
        [abort] { (*abort)(); });
    co_await wait;
    trace->push_back("resolved");
  } catch (const std::exception& e) {
    trace->push_back(e.what());
  }
}

TEST_F(TaskTest, CancellingAWaitCallsItsCancelHook) {
  auto abort = std::make_shared<std::function<void()>>();
  auto h = spawn(cancellableWait(&trace, abort));
  loop.runUntilIdle();
  // The starter must have run by now, since calling an empty std::function from the hook would
  // throw.
  ASSERT_TRUE(*abort);
  h.cancel();
  loop.runUntilIdle();
  EXPECT_EQ(trace, (std::vector<std::string>{"aborted"}));
  EXPECT_FALSE(h.running());
}

TEST_F(TaskTest, OnlyTheFirstResolutionCounts) {
  std::optional<Resolver<int>> saved;
  int got = 0;
  spawn([](std::optional<Resolver<int>>* s, int* out) -> Task<> {
    *out = co_await awaitCallback<int>([s](Resolver<int> r) { s->emplace(r); });
  }(&saved, &got));
  loop.runUntilIdle();
  // All three calls come before the loop runs again, so the first must settle the result at once
  // and the later ones must be ignored.
  saved->resolve(1);
  saved->resolve(2);
  saved->reject(std::make_exception_ptr(std::runtime_error("late")));
  loop.runUntilIdle();
  EXPECT_EQ(got, 1);
}

TEST_F(TaskTest, TimersCancelWhenTheirHandleIsDropped) {
  int fired = 0;
  {
    // The handle dies at the end of this block, which cancels its timer. The kept and the detached
    // timer fire, giving 2.
    Timer t = loop.after(1, [&] { ++fired; });
  }
  Timer kept = loop.after(1, [&] { ++fired; });
  Timer detached = loop.after(1, [&] { ++fired; });
  detached.detach();
  loop.advance(1);
  EXPECT_EQ(fired, 2);
  EXPECT_FALSE(kept.pending());
}

// The handles live outside the callback so that it can cancel the first and fill the second. The
// new timer is set at 0.5 and due at 0.75, still inside the same advance(1). Within a callback
// now() shows that timer's deadline, not the end of the advance.
TEST_F(TaskTest, ATimerMayCancelItselfAndScheduleMore) {
  std::vector<double> times;
  Timer first;
  Timer second;
  first = loop.after(0.5, [&] {
    times.push_back(loop.now());
    first.cancel();
    second = loop.after(0.25, [&] { times.push_back(loop.now()); });
  });
  double start = loop.now();
  loop.advance(1);
  ASSERT_EQ(times.size(), 2u);
  EXPECT_DOUBLE_EQ(times[0] - start, 0.5);
  EXPECT_DOUBLE_EQ(times[1] - start, 0.75);
  EXPECT_DOUBLE_EQ(loop.now() - start, 1.0);
}

}  // namespace
}  // namespace qv
