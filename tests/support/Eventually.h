#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace qv::test {

// Polls `done` in real time for up to `seconds`, for work on threads of their own (a recognizer, a
// service, a sound server) that posts nothing to a loop the test could run; whether it held.
inline bool eventually(const std::function<bool()>& done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace qv::test
