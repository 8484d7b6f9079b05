#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "support/MainLoop.h"

namespace qv {

// A plain main loop on the calling thread (steady clock, condition variable),
// for the program entry until the desktop UI brings its own event loop.
class StdMainLoop final : public MainLoop {
 public:
  StdMainLoop() = default;
  ~StdMainLoop() override;

  void post(std::function<void()> fn) override;
  Timer after(double seconds, std::function<void()> fn) override;
  double now() const override;
  Date wallNow() const override;

  // Runs until `quit` is called (from any thread). Returns the exit code.
  int run();
  void quit(int code = 0);

 private:
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::multimap<std::pair<double, uint64_t>, std::shared_ptr<Timer::Slot>> timers_;
  uint64_t sequence_ = 0;
  bool quitting_ = false;
  int exitCode_ = 0;
};

}  // namespace qv
