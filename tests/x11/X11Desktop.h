#pragma once

// A desktop of the tests' own for the X11 suites: a private X server (Xvfb, display number chosen by
// the server), a window manager (openbox) and the session bus the suite was started in
// (dbus-run-session), plus the applications the tests type into. Nothing here touches the
// developer's session: every process is started by the fixture and ended by it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "support/Spin.h"

extern char** environ;

namespace qv::test {

namespace fs = std::filesystem;

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A child process with the fixture's environment, its output in files; ended (TERM, then KILL) with
// its owner.
class Process {
 public:
  Process(std::vector<std::string> argv, const fs::path& log, int fd3 = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, fd3, 3);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0) throw std::runtime_error("cannot start " + argv[0]);
  }
  ~Process() { end(); }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() {
    if (pid_ <= 0 || ended_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) ended_ = true;
    return !ended_;
  }
  void signal(int sig) {
    if (running()) ::kill(pid_, sig);
  }
  void end() {
    if (!running()) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300 && running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (running()) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      ended_ = true;
    }
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The X server and the window manager; sets DISPLAY for this process and its children.
class X11Desktop {
 public:
  X11Desktop() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      throw std::runtime_error("the X11 suites run inside their own session bus (dbus-run-session)");
    for (const char* sub : {"home", "config", "data", "cache", "runtime", "logs", "out"})
      fs::create_directories(dir.path() / sub);
    fs::permissions(dir.path() / "runtime", fs::perms::owner_all);
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "runtime").c_str(), 1);
    // The accessibility switch and every other setting stay in memory.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    setenv("LANG", "C.UTF-8", 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    setenv("NO_AT_BRIDGE", "0", 1);
    startX();
    // Keys held in the tests repeat soon and fast.
    std::system("xset r on r rate 150 40");
    // openbox has taken the screen once it names itself on the root window. Without it no window
    // gets the focus, and every test would fail for that one reason: say so once, here. On a busy
    // machine openbox has been seen not to reach a server that already answers; it gets another go.
    const auto start = std::chrono::steady_clock::now();
    bool managed = false;
    while (!managed && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
      if (!wm || !wm->running()) {
        if (!x->running()) throw std::runtime_error("the X server ended: " + readFile(log("xvfb")));
        if (wm) {
          std::fprintf(stderr, "the window manager ended at once (%s); starting it again\n",
                       readFile(log("openbox")).c_str());
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        wm = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"}, log("openbox"));
      }
      managed = std::system("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'") == 0;
      if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!managed) throw std::runtime_error("the window manager did not start: " + readFile(log("openbox")));
    if (took > 5) std::fprintf(stderr, "the window manager took %.1f s to start\n", took);
  }

  fs::path log(const std::string& name) const { return dir.path() / "logs" / (name + ".log"); }
  fs::path out(const std::string& name) const { return dir.path() / "out" / name; }

  TempDir dir;
  std::string display;
  std::unique_ptr<Process> x, wm;

 private:
  void startX() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    x = std::make_unique<Process>(std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0",
                                                           "1280x800x24", "-nolisten", "tcp"},
                                  log("xvfb"), fds[1]);
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (::poll(&p, 1, 10000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
  }
};

// The suite's desktop, made by the test program's main before the QApplication.
X11Desktop& desktop();

}  // namespace qv::test
