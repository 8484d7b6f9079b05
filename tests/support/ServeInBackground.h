#pragma once

#include <httplib.h>

#include <chrono>
#include <thread>

namespace qv::test {

// Runs an already bound server on its own thread and returns once it is listening: a stop() that
// comes earlier is lost, and joining the thread would then wait forever. A test that never talks
// to the server ends fast enough to hit that.
inline std::thread serveInBackground(httplib::Server& server) {
  std::thread thread([&server] { server.listen_after_bind(); });
  for (int i = 0; i < 10000 && !server.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return thread;
}

}  // namespace qv::test
