/*
 * Plays sounds through libcanberra into a private PulseAudio server and compares the report of
 * what was played. The server helper must be up first, since it points PULSE_SERVER at its own
 * socket; the tests then redirect the cache and data folders before they create a player. Each
 * play leaves its trace in a report that drainReport hands back in order. The case without a sound
 * theme runs in a separate process and answers with an exit code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ScopedEnv.h"
#include "TempDir.h"
#include "support/SoundServerReady.h"
#include "platform/linux/CanberraSounds.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

using test::ScopedEnv;

// A sound server of the test's own with one silent output, so sounds really play somewhere.
class SilentSoundServer {
 public:
  // Starts pulseaudio without its default script (-n), loading just a socket in the temporary
  // folder and a null output. The child gets a small environment of its own, so the user's sound
  // settings stay out of it.
  SilentSoundServer() {
    const std::string socket = (dir_.path() / "native").string();
    std::vector<std::string> args = {"pulseaudio",
                                     "-n",
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "--use-pid-file=no",
                                     "--realtime=no",
                                     "--high-priority=no",
                                     "-L",
                                     "module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                     "-L",
                                     "module-null-sink sink_name=probe"};
    std::vector<std::string> env = {"HOME=" + dir_.path().string(),
                                    "XDG_RUNTIME_DIR=" + dir_.path().string()};
    if (const char* path = std::getenv("PATH")) env.push_back(std::string("PATH=") + path);
    // These arrays point into the strings of `args` and `env`, which must therefore stay unchanged
    // until the spawn. Both end with a null pointer, as exec requires.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp returns an error number and may leave the id unspecified, so a failure resets
    // it to -1 and the destructor then signals no one.
    if (::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ready_ = pid_ > 0 && test::soundServerReady(socket, "sinks", "probe");
    server_.emplace("PULSE_SERVER", "unix:" + socket);
  }
  ~SilentSoundServer() {
    // The override of PULSE_SERVER ends before the server does. The wait then reaps the child, and
    // the folder, being a member, goes only after this body has finished.
    server_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  bool up() const { return ready_; }

 private:
  test::TempDir dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::optional<ScopedEnv> server_;
};

TEST(CanberraSoundsTest, TheTwoSoundsAreThemeEventsWithBundledFallbacks) {
  struct Case {
    const char* name;
    const char* event;
    const char* fallback;
  };
  const std::vector<Case> cases = {
      {"Pop", "message-new-instant", "pop.wav"},
      {"Tink", "audio-volume-change", "tink.wav"},
      {"Basso", nullptr, nullptr},
      {"pop", nullptr, nullptr},
      {"", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = CanberraSounds::mapping(c.name);
    // A null event marks a name that must have no mapping; the lower-case pop shows that names are
    // case-sensitive.
    ASSERT_EQ(m.has_value(), c.event != nullptr);
    if (!m) continue;
    EXPECT_STREQ(m->event, c.event);
    EXPECT_STREQ(m->fallback, c.fallback);
    EXPECT_GT(fs::file_size(fs::path(QV_SOUNDS) / c.fallback), 44u);  // a header and some sound
  }
}

TEST(CanberraSoundsTest, PlaysTheThemesEventsAndSkipsUnknownNames) {
  SilentSoundServer server;
  ASSERT_TRUE(server.up());
  // libcanberra remembers the events it did not find in the cache folder: a private one.
  test::TempDir cache;
  ScopedEnv cacheHome("XDG_CACHE_HOME", cache.path().string());
  ScopedEnv home("HOME", cache.path().string());
  CanberraSounds sounds(QV_SOUNDS, "com.quorvane.voice.tests");
  sounds.play("Pop");
  sounds.play("Basso");
  sounds.play("Tink");
  // The unknown Basso leaves no entry at all, so two names remain, in the order played.
  EXPECT_EQ(sounds.drainReport(), (std::deque<std::string>{"message-new-instant", "audio-volume-change"}));
}

// What a desktop without the sound theme plays, as an exit code: 0 when the bundled file plays and,
// without that file either, each sound is skipped quietly.
int playWithoutTheme() {
  // Each way to fail has its own code: 2 when the server did not start, 3 when the bundled file
  // was not what played, 4 when the sounds were not skipped.
  SilentSoundServer server;
  if (!server.up()) return 2;
  test::TempDir empty;
  ScopedEnv dirs("XDG_DATA_DIRS", empty.path().string());
  ScopedEnv home("XDG_DATA_HOME", empty.path().string());
  ScopedEnv cacheHome("XDG_CACHE_HOME", empty.path().string());
  ScopedEnv userHome("HOME", empty.path().string());
  {
    CanberraSounds sounds(QV_SOUNDS, "com.quorvane.voice.tests");
    sounds.play("Tink");
    const std::deque<std::string> report = sounds.drainReport();
    if (report != std::deque<std::string>{(fs::path(QV_SOUNDS) / "tink.wav").string()}) {
      for (const std::string& r : report) std::fprintf(stderr, "played: %s\n", r.c_str());
      return 3;
    }
  }
  // This player gets a folder without any sound files, so the fallback is missing as well. Known
  // sounds are then reported as skipped, unlike unknown names, which leave nothing.
  CanberraSounds sounds(empty.path(), "com.quorvane.voice.tests");
  sounds.play("Pop");
  sounds.play("Tink");
  return sounds.drainReport() == std::deque<std::string>{"skipped", "skipped"} ? 0 : 4;
}

TEST(CanberraSoundsTest, WithoutTheSoundThemeTheBundledFilesPlay) {
  // In a fresh process: libcanberra keeps what it learnt of the themes for the life of the process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The function has returned before std::exit runs, so its local server has been stopped and
  // reaped; exit alone would not destroy locals.
  EXPECT_EXIT(std::exit(playWithoutTheme()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qv
