/*
 * Checks a main loop that runs on Qt's event loop: functions posted from another thread, timers,
 * and coroutine tasks that sleep or compute in the background. The fixture builds the loop on the
 * running application and installs it with a scope object; the task tests then spawn their work
 * without naming a loop. Nothing is delivered until the test spins Qt's loop, so each test starts
 * its work first and then spins until the results it records have arrived.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fake/VirtualLoop.h"
#include "platform/qt/QtMainLoop.h"
#include "support/Task.h"

namespace qv {
namespace {

// Runs Qt's loop until `done` holds or 5 s pass (a guard against a hang, not a timing check).
template <class F>
bool spinUntil(F done) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  // Asked once more after the loop, so a condition met in the last round still counts when the
  // time has run out.
  return done();
}

class QtMainLoopTest : public ::testing::Test {
 protected:
  QtMainLoop loop{qApp};
  // Declared after the loop it refers to, so it is destroyed first.
  ScopedMainLoop scope{loop};
};

TEST_F(QtMainLoopTest, PostsFromOtherThreadsRunOnTheGuiThreadInTheirOrder) {
  std::vector<int> seen;
  std::atomic<bool> wrongThread{false};
  auto gui = std::this_thread::get_id();
  std::thread poster([&] {
    for (int i = 0; i < 2000; ++i)
      loop.post([&, i] {
        if (std::this_thread::get_id() != gui) wrongThread = true;
        seen.push_back(i);
      });
  });
  // Blocks the GUI thread until all 2000 posts are made, so none can run there before the spin
  // below.
  poster.join();
  ASSERT_TRUE(spinUntil([&] { return seen.size() == 2000; }));
  EXPECT_FALSE(wrongThread);
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(seen[i], i);
}

TEST_F(QtMainLoopTest, TimersFireInDeadlineOrderAndNotBefore) {
  std::vector<std::string> fired;
  double start = loop.now();
  double firstAt = 0;
  // Created first but due last, so the order must come from the deadlines.
  auto b = loop.after(0.06, [&] { fired.push_back("b"); });
  auto a = loop.after(0.02, [&] {
    fired.push_back("a");
    firstAt = loop.now();
  });
  ASSERT_TRUE(spinUntil([&] { return fired.size() == 2; }));
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));
  EXPECT_GE(firstAt - start, 0.019);
  EXPECT_FALSE(a.pending());
}

TEST_F(QtMainLoopTest, ACancelledOrDroppedTimerNeverRuns) {
  bool cancelledRan = false, droppedRan = false, keptRan = false;
  auto cancelled = loop.after(0.01, [&] { cancelledRan = true; });
  {
    auto dropped = loop.after(0.01, [&] { droppedRan = true; });
  }
  // Due after the other two, so once it has run they have had their chance.
  auto kept = loop.after(0.03, [&] { keptRan = true; });
  cancelled.cancel();
  ASSERT_TRUE(spinUntil([&] { return keptRan; }));
  EXPECT_FALSE(cancelledRan);
  EXPECT_FALSE(droppedRan);
}

Task<> sleepThenMark(std::vector<std::string>* trace, double seconds) {
  trace->push_back("start");
  co_await sleep(seconds);
  // The sleep also returns when the task is cancelled, so only this question tells the two endings
  // apart.
  trace->push_back(cancelled() ? "cancelled" : "woke");
}

Task<> backgroundSum(int* out) {
  *out = co_await inBackground([] {
    int s = 0;
    for (int i = 1; i <= 100; ++i) s += i;
    return s;
  });
}

TEST_F(QtMainLoopTest, TasksSleepAndComeBackFromOtherThreadsOnTheQtLoop) {
  std::vector<std::string> trace;
  auto sleeper = spawn(sleepThenMark(&trace, 0.02));
  int sum = 0;
  auto summer = spawn(backgroundSum(&sum));
  // The sum starts at 0 and ends at 100 × 101 / 2 = 5050, so a non-zero value means the background
  // work is back.
  ASSERT_TRUE(spinUntil([&] { return trace.size() == 2 && sum != 0; }));
  EXPECT_EQ(trace, (std::vector<std::string>{"start", "woke"}));
  EXPECT_EQ(sum, 5050);
}

TEST_F(QtMainLoopTest, ACancelledSleepGoesOnAtOnce) {
  std::vector<std::string> trace;
  // Long enough that only the cancellation can end it within the guard.
  auto h = spawn(sleepThenMark(&trace, 30));
  ASSERT_TRUE(spinUntil([&] { return trace.size() == 1; }));
  h.cancel();
  ASSERT_TRUE(spinUntil([&] { return trace.size() == 2; }));
  EXPECT_EQ(trace.back(), "cancelled");
}

}  // namespace
}  // namespace qv
