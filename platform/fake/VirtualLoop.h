#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "support/MainLoop.h"

namespace qv {

// A main loop on a virtual clock, for tests: posted work runs in order when the
// test says so, and time moves only through `advance`, so a three-second
// timeout takes no real time.
class VirtualLoop final : public MainLoop {
 public:
  // The wall clock starts at 2026-03-02 09:00:00 UTC unless told otherwise.
  explicit VirtualLoop(Date wallStart = Date::fromUnix(1772442000.0));
  ~VirtualLoop() override;

  void post(std::function<void()> fn) override;
  Timer after(double seconds, std::function<void()> fn) override;
  double now() const override;
  Date wallNow() const override;

  // Runs posted work and the timers that are due, until nothing is left to run
  // without moving the clock. Returns how many callbacks ran.
  size_t runUntilIdle();
  // Moves the clock forward by `seconds`, stopping at each timer on the way so
  // it runs at its own time, with the posted work it causes.
  void advance(double seconds);
  // Runs everything, moving the clock to each next timer, until no timer is
  // left or `limit` virtual seconds have passed.
  void runAll(double limit = 3600);
  // For work finished on other threads: runs what is posted until `done` holds,
  // waiting in real time up to `realTimeout` seconds for posts to arrive. The
  // virtual clock does not move. Returns whether `done` became true.
  bool runUntil(const std::function<bool()>& done, double realTimeout = 10);

  size_t pendingTimers() const;
  // Seconds until the next live timer, if any.
  std::optional<double> nextTimerIn() const;

 private:
  bool runOnePosted();
  bool runOneDueTimer();
  void purgeCancelled();

  mutable std::mutex mutex_;
  std::condition_variable posted_;
  std::deque<std::function<void()>> queue_;
  std::multimap<std::pair<double, uint64_t>, std::shared_ptr<Timer::Slot>> timers_;
  uint64_t sequence_ = 0;
  double now_ = 1000.0;
  Date wallStart_;
};

// Installs a loop as the main loop for the life of the scope.
class ScopedMainLoop {
 public:
  explicit ScopedMainLoop(MainLoop& loop) { installMainLoop(&loop); }
  ~ScopedMainLoop() { installMainLoop(nullptr); }
  ScopedMainLoop(const ScopedMainLoop&) = delete;
  ScopedMainLoop& operator=(const ScopedMainLoop&) = delete;
};

}  // namespace qv
