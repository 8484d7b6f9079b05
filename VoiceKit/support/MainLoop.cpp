#include "support/MainLoop.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace qv {

namespace {
std::atomic<MainLoop*> installed{nullptr};
}

void installMainLoop(MainLoop* loop) { installed.store(loop, std::memory_order_release); }

MainLoop& mainLoop() {
  MainLoop* loop = installed.load(std::memory_order_acquire);
  if (loop == nullptr) {
    // A programming error, not a user-facing failure: nothing can run without it.
    std::fputs("quorvane-voice: no main loop installed\n", stderr);
    std::abort();
  }
  return *loop;
}

bool hasMainLoop() { return installed.load(std::memory_order_acquire) != nullptr; }

}  // namespace qv
