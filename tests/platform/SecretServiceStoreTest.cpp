// The keyring store: with no keyring it keeps the private file; with one (a
// gnome-keyring started in a private D-Bus session, where it can be) it keeps
// the secret there and leaves no file behind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "ScopedEnv.h"
#include "TempDir.h"
#include "platform/fake/CapturingLogger.h"
#include "platform/linux/SecretServiceStore.h"
#include "support/Files.h"
#include "support/Log.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

const char* const kApp = "com.quorvane.voice.test";
const char* const kAccount = "quorvane-token";

using test::ScopedEnv;

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  return false;
}

TEST(SecretServiceStoreFallback, WithoutAKeyringTheTokenStaysInThePrivateFile) {
  test::TempDir dir;
  // A session bus address that leads nowhere: no keyring can answer.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  const fs::path folder = dir.path() / "Saved";
  auto log = std::make_shared<CapturingLogger>();
  auto before = logger();
  installLogger(log);
  SecretServiceStore store(folder, kApp);
  EXPECT_FALSE(store.contains(kAccount));
  ASSERT_TRUE(store.save("file-token", kAccount));
  installLogger(before);
  EXPECT_FALSE(store.keyringAnswered());
  // A desktop without a keyring is expected, not an error: said once, as a warning.
  const auto lines = log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, LogLevel::warning);
  EXPECT_NE(lines[0].message.find("no keyring answered"), std::string::npos) << lines[0].message;
  EXPECT_EQ(files::read(folder / kAccount), "file-token");
  struct stat st {};
  ASSERT_EQ(::stat((folder / kAccount).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(store.contains(kAccount));
  EXPECT_EQ(store.read(kAccount), "file-token");
  store.remove(kAccount);
  EXPECT_FALSE(fs::exists(folder / kAccount));
  EXPECT_EQ(store.read(kAccount), std::nullopt);
}

// Runs the next test in a private D-Bus session with an unlocked keyring.
TEST(SecretServiceStoreKeyring, KeepsTheTokenInTheKeyring) {
  if (!onPath("dbus-run-session") || !onPath("gnome-keyring-daemon"))
    GTEST_SKIP() << "no keyring test: dbus-run-session or gnome-keyring-daemon is not installed";
  test::TempDir dir;
  fs::create_directories(dir.path() / "run");
  fs::permissions(dir.path() / "run", fs::perms::owner_all);
  const fs::path script = dir.path() / "session.sh";
  const fs::path output = dir.path() / "output.txt";
  // GLib keeps a few allocations of its D-Bus thread until the process ends;
  // the sanitizer build must not count them against the child.
  std::ofstream(dir.path() / "lsan.supp")
      << "leak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgobject-2.0.so\nleak:libsecret-1.so\n";
  std::ofstream(script)
      << "export HOME=\"$1\" XDG_DATA_HOME=\"$1/data\" XDG_RUNTIME_DIR=\"$1/run\"\n"
         "export LSAN_OPTIONS=\"suppressions=$1/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}\"\n"
         "export QV_KEYRING_CHILD=1 QV_KEYRING_FOLDER=\"$1/Saved\"\n"
         "printf 'test-password' | gnome-keyring-daemon --unlock --components=secrets "
         "--daemonize >/dev/null 2>&1 || exit 77\n"
         "exec \"$2\" --gtest_filter=SecretServiceStoreKeyring.DISABLED_InsideAPrivateSession "
         "--gtest_also_run_disabled_tests\n";
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec);
  const std::string command = "timeout 60 dbus-run-session -- sh '" + script.string() + "' '" +
                              dir.path().string() + "' '" + self.string() + "' >'" + output.string() +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  const std::string out = files::read(output).value_or("");
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == 77 || out.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << "no keyring test: a keyring could not be started here\n" << out;
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

// Only run by the test above, inside its session.
TEST(SecretServiceStoreKeyring, DISABLED_InsideAPrivateSession) {
  const char* folderVar = std::getenv("QV_KEYRING_FOLDER");
  if (!std::getenv("QV_KEYRING_CHILD") || !folderVar)
    GTEST_SKIP() << "runs only inside the keyring test's session";
  const fs::path folder = folderVar;
  FileSecretStore file(folder);
  SecretServiceStore store(folder, kApp);

  // A token saved while no keyring answered moves into the keyring.
  ASSERT_TRUE(file.save("from-file", kAccount));
  EXPECT_EQ(store.read(kAccount), "from-file");
  if (!store.keyringAnswered()) GTEST_SKIP() << "the keyring did not answer";
  EXPECT_FALSE(fs::exists(file.file(kAccount))) << "no copy left in the clear";
  EXPECT_EQ(store.read(kAccount), "from-file");

  ASSERT_TRUE(store.save("keyring-token", kAccount));
  EXPECT_TRUE(store.keyringAnswered());
  EXPECT_FALSE(fs::exists(file.file(kAccount)));
  EXPECT_TRUE(store.contains(kAccount));
  EXPECT_EQ(store.read(kAccount), "keyring-token");

  SecretServiceStore testCopy(folder, "com.quorvane.voice.next");
  EXPECT_FALSE(testCopy.contains(kAccount)) << "each build keeps its own";

  store.remove(kAccount);
  EXPECT_FALSE(store.contains(kAccount));
  EXPECT_EQ(store.read(kAccount), std::nullopt);
}

}  // namespace
}  // namespace qv
