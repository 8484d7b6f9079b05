/*
 * Exercises the file helpers against a real temporary folder: atomic writes with permission modes,
 * size-limited reads, and setting damaged files aside. Each test builds its own folder, so
 * counting directory entries reveals leftover temporary files. Failing writes are expected to
 * throw, while reads and keepDamaged report a missing file through an empty optional.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "TempDir.h"
#include "support/Files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

TEST(Files, WritesWholeWithTheModeAndLeavesNoTemporaryBehind) {
  test::TempDir dir;
  fs::path file = dir.path() / "a" / "b" / "data.json";
  files::createDirectories(file.parent_path(), 0700);
  files::writeAtomically(file, "first", 0600);
  files::writeAtomically(file, "second, longer", 0600);
  EXPECT_EQ(files::read(file).value(), "second, longer");
  struct stat st {};
  // st_mode also carries the file type, so the checks below mask it down to the permission bits.
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // One entry after two writes means that neither left its temporary file beside the target.
  int entries = 0;
  for (auto& e : fs::directory_iterator(file.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Files, AFailedWriteLeavesTheOldFileAndThrows) {
  test::TempDir dir;
  fs::path file = dir.path() / "data.json";
  files::writeAtomically(file, "old");
  // The parent folder does not exist, and the write must throw instead of creating it.
  EXPECT_THROW(files::writeAtomically(dir.path() / "missing" / "x.json", "new"), std::system_error);
  // A folder where the file should be: the rename fails, nothing is half-written.
  fs::create_directory(dir.path() / "taken");
  fs::create_directory(dir.path() / "taken" / "inner");
  EXPECT_THROW(files::writeAtomically(dir.path() / "taken", "new"), std::system_error);
  EXPECT_EQ(files::read(file).value(), "old");
  // The two entries are data.json and the folder "taken"; the iterator does not descend, so
  // "inner" is not counted.
  int entries = 0;
  for (auto& e : fs::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 2) << "no temporary file is left behind";
}

TEST(Files, ReadGivesNothingForMissingFoldersAndOversizedFiles) {
  test::TempDir dir;
  EXPECT_FALSE(files::read(dir.path() / "none").has_value());
  EXPECT_FALSE(files::read(dir.path()).has_value());
  files::writeAtomically(dir.path() / "big", std::string(100, 'x'));
  // The limit is inclusive: a 100-byte file is refused at 99 and read whole at 100, never cut
  // short.
  EXPECT_FALSE(files::read(dir.path() / "big", 99).has_value());
  EXPECT_EQ(files::read(dir.path() / "big", 100)->size(), 100u);
}

TEST(Files, KeepDamagedMovesTheFileAsideWithoutOverwritingAnEarlierCopy) {
  test::TempDir dir;
  fs::path file = dir.path() / "history.json";
  files::writeAtomically(file, "broken 1");
  EXPECT_EQ(files::keepDamaged(file).value(), dir.path() / "history.json.damaged");
  files::writeAtomically(file, "broken 2");
  // The first copy already holds the plain name, so the next one gets the suffix -2 and both
  // contents survive.
  EXPECT_EQ(files::keepDamaged(file).value(), dir.path() / "history.json.damaged-2");
  EXPECT_EQ(files::read(dir.path() / "history.json.damaged").value(), "broken 1");
  EXPECT_EQ(files::read(dir.path() / "history.json.damaged-2").value(), "broken 2");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(files::keepDamaged(file).has_value());
}

}  // namespace
}  // namespace qv
