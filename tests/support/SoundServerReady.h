#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qv::test {

// Whether the sound server at `socket` answers and lists the `kind` ("sinks" or "sources") named
// `name` (any, when empty), asked again until `seconds` pass (once, with 0). The socket file
// appears before the server accepts connections and before its modules are loaded: a client that
// comes in that moment is refused, or finds nothing to play on or record from.
inline bool soundServerReady(const std::string& socket, const std::string& kind, const std::string& name,
                             double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string server = "--server=unix:" + socket;
  for (;;) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::vector<std::string> args = {"pactl", server, "list", "short", kind};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const bool spawned = ::posix_spawnp(&pid, "pactl", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t n; spawned && (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    if (spawned) ::waitpid(pid, &status, 0);
    if (spawned && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
        (name.empty() || out.find("\t" + name + "\t") != std::string::npos))
      return true;
    if (!spawned || std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qv::test
