#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "TempDir.h"
#include "platform/linux/Installation.h"
#include "platform/linux/XdgStores.h"
#include "support/Files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  files::writeAtomically(file, "");
}

// A package upgrade replaces the program's file while it runs: the running process's executable
// link then carries the kernel's " (deleted)" mark. "Open at login" must still name the program as
// installed, not a path that does not exist.
TEST(Installation, AProgramReplacedWhileRunningIsNamedByItsInstalledPath) {
  test::TempDir dir;
  const fs::path program = dir.path() / "bin" / "quorvane-voice";
  fs::create_directories(program.parent_path());
  fs::copy_file("/bin/sleep", program);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execl(program.c_str(), program.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const fs::path link = "/proc/" + std::to_string(child) + "/exe";
  // Wait until the child runs the copied program rather than this test's own image.
  for (int i = 0; i < 500 && fs::read_symlink(link) != program; ++i) ::usleep(10000);
  ASSERT_EQ(fs::read_symlink(link), program);

  // What dpkg does: the new file is written beside the old one and renamed over it.
  fs::copy_file("/bin/sleep", dir.path() / "bin" / "new-file");
  fs::rename(dir.path() / "bin" / "new-file", program);
  EXPECT_EQ(fs::read_symlink(link).string(), program.string() + " (deleted)");
  EXPECT_EQ(Installation::executable(link), program);

  XdgAutostart login("com.quorvane.voice", Installation::executable(link), dir.path() / "autostart");
  login.setEnabled(true);
  const std::string entry = files::read(login.file()).value();
  EXPECT_NE(entry.find("\nExec=" + program.string() + "\n"), std::string::npos) << entry;

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(Installation, KeepsAPathThatReallyEndsInTheMark) {
  test::TempDir dir;
  const fs::path odd = dir.path() / "odd (deleted)";
  touch(odd);
  EXPECT_EQ(Installation::withoutDeletedMark(odd), odd);
  EXPECT_EQ(Installation::withoutDeletedMark(dir.path() / "gone (deleted)"), dir.path() / "gone");
  EXPECT_EQ(Installation::withoutDeletedMark("/usr/bin/quorvane-voice"), "/usr/bin/quorvane-voice");
}

// The reader and the sounds: beside the executable in the build tree, under the prefix once
// installed (a tree unpacked anywhere), and beside the executable when neither is found.
TEST(Installation, FindsTheReaderAndTheSoundsInEitherLayout) {
  test::TempDir dir;
  const fs::path build = dir.path() / "build";
  touch(build / "quorvane-voice");
  touch(build / "quorvane-voice-reader");
  touch(build / "sounds" / "pop.wav");
  const fs::path root = dir.path() / "root";
  touch(root / "usr/bin/quorvane-voice");
  touch(root / "usr/libexec/quorvane-voice/quorvane-voice-reader");
  touch(root / "usr/share/quorvane-voice/sounds/pop.wav");
  const fs::path bare = dir.path() / "bare";
  touch(bare / "quorvane-voice");

  struct Case {
    fs::path exe;
    fs::path reader;
    fs::path sounds;
  };
  for (const Case& c :
       {Case{build / "quorvane-voice", build / "quorvane-voice-reader", build / "sounds"},
        Case{root / "usr/bin/quorvane-voice", root / "usr/libexec/quorvane-voice/quorvane-voice-reader",
             root / "usr/share/quorvane-voice/sounds"},
        Case{bare / "quorvane-voice", bare / "quorvane-voice-reader", bare / "sounds"}}) {
    EXPECT_EQ(Installation::reader(c.exe), c.reader) << c.exe;
    EXPECT_EQ(Installation::sounds(c.exe), c.sounds) << c.exe;
  }
}

}  // namespace
}  // namespace qv
