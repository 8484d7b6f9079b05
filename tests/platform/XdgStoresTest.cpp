/*
 * Checks the file-backed settings, the base directory paths and the autostart entry against real
 * files in temporary folders. The settings tests write through one store object and read through a
 * second one on the same path, so a value that lived only in memory would fail. Bad files and
 * blocked folders are made on purpose: the settings store is expected to carry on, while the
 * autostart entry is expected to throw. The path tests change process-wide environment variables
 * and put them back when each block ends.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "TempDir.h"
#include "platform/fake/FakeStores.h"
#include "platform/linux/XdgStores.h"
#include "stores/Settings.h"
#include "support/Files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(JsonFileDefaults, KeepsTypesApartAcrossARestart) {
  test::TempDir dir;
  fs::path file = dir.path() / "quorvane-voice" / "com.quorvane.voice.json";
  {
    JsonFileDefaults d(file);
    // A key that was never set is empty, which is different from the stored false written next.
    EXPECT_FALSE(d.object("sounds").has_value());
    d.set("sounds", false);
    d.set("wingByCursor", 1);
    d.set("vocabulary", "Zoë, 日本語");
    d.set("gone", "x");
    d.remove("gone");
  }
  // The first object is gone by now, so this one can know the values only from the file.
  JsonFileDefaults d(file);
  EXPECT_TRUE(d.object("sounds")->is_boolean());
  EXPECT_TRUE(d.object("wingByCursor")->is_number());
  EXPECT_EQ(d.string("vocabulary").value(), "Zoë, 日本語");
  EXPECT_FALSE(d.object("gone").has_value());
  EXPECT_FALSE(d.string("wingByCursor").has_value()) << "a number is not a string";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Owner read and write only; the mask leaves the file type bits out of the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The four contents fail in different ways: cut-off JSON, valid JSON that is an array, valid JSON
// that is a string, and bytes that are not UTF-8. Reading yields the default, and the first write
// moves the old bytes to a ".damaged" file before the new value is stored.
TEST(JsonFileDefaults, ADamagedFileGivesDefaultsAndIsKeptAsideAtTheFirstWrite) {
  test::TempDir dir;
  fs::path file = dir.path() / "prefs.json";
  for (const char* bad : {"{\"sounds\": fal", "[1, 2]", "\"just a string\"", "\xff\xfe"}) {
    // Clears the ".damaged" file of the round before, so the one read below must come from this
    // round.
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    files::writeAtomically(file, bad);
    auto d = std::make_shared<JsonFileDefaults>(file);
    Settings s(d, std::make_shared<FakeLoginItems>());
    EXPECT_TRUE(s.sounds.get()) << bad;
    s.sounds = false;
    fs::path kept = file;
    kept += ".damaged";
    EXPECT_EQ(files::read(kept).value(), bad);
    // A fresh object reads the file again, which shows that the new value replaced the damaged
    // content on disk.
    EXPECT_EQ(JsonFileDefaults(file).object("sounds"), Json(false));
  }
}

TEST(JsonFileDefaults, ThroughSettingsEveryChangeIsOnDiskAtOnce) {
  test::TempDir dir;
  fs::path file = dir.path() / "prefs.json";
  {
    Settings s(std::make_shared<JsonFileDefaults>(file), std::make_shared<FakeLoginItems>());
    s.trigger = TriggerKey::rightCommand;
    s.engine = Settings::Engine::openAI;
    s.liveTyping = false;
  }
  Settings again(std::make_shared<JsonFileDefaults>(file), std::make_shared<FakeLoginItems>());
  EXPECT_EQ(again.trigger.get(), TriggerKey::rightCommand);
  EXPECT_EQ(again.engine.get(), Settings::Engine::openAI);
  EXPECT_FALSE(again.liveTyping.get());
  // Never assigned above, so this is the default and shows that saving the other settings did not
  // disturb it.
  EXPECT_TRUE(again.livePolish.get());
}

TEST(JsonFileDefaults, AnUnwritableFolderKeepsTheValueInMemory) {
  test::TempDir dir;
  // A plain file where a folder is needed makes creating the path fail even for root, which
  // removing permissions would not.
  files::writeAtomically(dir.path() / "blocker", "");
  JsonFileDefaults d(dir.path() / "blocker" / "prefs.json");
  d.set("sounds", false);
  EXPECT_EQ(d.object("sounds"), Json(false));
}

// Sets a variable, or unsets it when the value is null, for the life of the object. Objects for
// the same name must end in reverse order of creation, or an older value would be restored last.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    // Copied into a string, because the pointer from getenv may stop being valid once the variable
    // is changed.
    if (const char* old = getenv(name)) saved_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (saved_) {
      setenv(name_, saved_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
  // Empty means the variable was not set, which the destructor restores by unsetting it and not by
  // setting an empty value.
  std::optional<std::string> saved_;
};

TEST(XdgPaths, FollowTheBaseDirectoryVariables) {
  EnvVar home("HOME", "/home/anna");
  {
    EnvVar data("XDG_DATA_HOME", "/data");
    EnvVar config("XDG_CONFIG_HOME", "/conf");
    EXPECT_EQ(XdgPaths().applicationSupport(), fs::path("/data"));
    EXPECT_EQ(JsonFileDefaults::defaultFile("com.quorvane.voice.next"),
              fs::path("/conf/quorvane-voice/com.quorvane.voice.next.json"));
  }
  {
    // Unset or relative values fall back to the defaults under HOME.
    EnvVar data("XDG_DATA_HOME", "relative/data");
    EnvVar config("XDG_CONFIG_HOME", nullptr);
    EXPECT_EQ(XdgPaths().applicationSupport(), fs::path("/home/anna/.local/share"));
    EXPECT_EQ(xdg::configHome(), fs::path("/home/anna/.config"));
  }
  {
    EnvVar tmp("TMPDIR", "/var/tmp");
    EXPECT_EQ(XdgPaths().temporary(), fs::path("/var/tmp"));
  }
  {
    EnvVar tmp("TMPDIR", nullptr);
    EXPECT_EQ(XdgPaths().temporary(), fs::path("/tmp"));
  }
}

TEST(XdgAutostart, WritesAndRemovesTheAutostartEntry) {
  test::TempDir dir;
  XdgAutostart login("com.quorvane.voice", "/opt/Quorvane Voice/bin/quorvane-voice",
                     dir.path() / "autostart");
  EXPECT_FALSE(login.enabled());
  login.setEnabled(true);
  EXPECT_TRUE(login.enabled());
  std::string entry = files::read(dir.path() / "autostart" / "com.quorvane.voice.desktop").value();
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(entry.find("\nExec=\"/opt/Quorvane Voice/bin/quorvane-voice\"\n"), std::string::npos);
  login.setEnabled(false);
  EXPECT_FALSE(login.enabled());
  EXPECT_NO_THROW(login.setEnabled(false)) << "switching off twice is fine";

  // Replaces the entry with one carrying Hidden=true, which the desktop treats as if the file were
  // absent. The file existing is therefore not enough for enabled().
  files::writeAtomically(login.file(), "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_FALSE(login.enabled()) << "an entry the desktop switched off does not count";
}

// Two layers of escaping meet here. Inside the quotes a dollar sign, backquote, double quote or
// backslash gets a backslash, and then the desktop file format doubles every backslash. So one
// backslash in the path becomes four in the entry, and a dollar sign is preceded by two. A percent
// sign is doubled because a single one starts a field code.
TEST(XdgAutostart, QuotesAndEscapesTheProgramPath) {
  struct Case {
    const char* path;
    const char* exec;
  };
  for (auto c :
       {Case{"/usr/bin/quorvane-voice", "/usr/bin/quorvane-voice"}, Case{"/opt/a b/q", "\"/opt/a b/q\""},
        Case{"/opt/$HOME/`x`/q", "\"/opt/\\\\$HOME/\\\\`x\\\\`/q\""}, Case{"/opt/100%/q", "\"/opt/100%%/q\""},
        Case{"/opt/quote\"d\\/q", "\"/opt/quote\\\\\"d\\\\\\\\/q\""}}) {
    EXPECT_EQ(XdgAutostart::execValue(c.path), c.exec) << c.path;
  }
}

// The folder cannot be created below a plain file. Unlike the settings store, which keeps the
// value in memory, this must throw so that the caller does not show a login item that was never
// written.
TEST(XdgAutostart, AFailureToRegisterReachesTheCaller) {
  test::TempDir dir;
  files::writeAtomically(dir.path() / "blocker", "");
  XdgAutostart login("com.quorvane.voice", "/usr/bin/q", dir.path() / "blocker" / "autostart");
  EXPECT_ANY_THROW(login.setEnabled(true));
  EXPECT_FALSE(login.enabled());
}

}  // namespace
}  // namespace qv
