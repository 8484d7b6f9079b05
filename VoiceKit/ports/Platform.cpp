/*
 * Keeps one process-wide set of ports behind a mutex: the host installs it, and later callers get
 * a reference to that same object.
 */
#include "ports/Platform.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qv {

namespace {
std::mutex platformMutex;
Platform& installed() {
  static Platform p;
  return p;
}
}  // namespace

void installPlatform(Platform platform) {
  std::lock_guard lock(platformMutex);
  installed() = std::move(platform);
}

const Platform& platform() {
  std::lock_guard lock(platformMutex);
  const Platform& p = installed();
  // The other ports may be null here without stopping the program.
  if (!p.defaults || !p.paths || !p.bundle || !p.loginItems || !p.http || !p.secrets) {
    std::fputs("quorvane-voice: the platform ports were not installed\n", stderr);
    std::abort();
  }
  return p;
}

}  // namespace qv
