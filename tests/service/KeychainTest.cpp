/*
 * Checks a secret store that keeps its values in files, and an account that signs in on top of it.
 * The fixture points the store at a folder inside a temporary directory, and that folder does not
 * exist until something writes it. Some tests go through save, read, contains and remove, while
 * others plant raw bytes first to see how read judges them. The last test joins the store to an
 * account with a scripted HTTP transport and looks at the disk after signing in and out.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "TempDir.h"
#include "platform/fake/FakeAccount.h"
#include "service/Keychain.h"
#include "support/Files.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

// The mask drops the file type bits of st_mode, so the result compares directly with 0700 or 0600.
// If stat fails, the failure is reported with the path and the zeroed struct gives 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Goes round the store. Binary mode keeps bytes such as \r\n and 0xff as given, and the temporary
// stream closes at the end of the statement, so the bytes can be read back at once.
void writeRaw(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

class FileSecretStoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  // Members are initialised in the order they are declared: dir has to come before folder, and
  // folder before store.
  fs::path folder = FileSecretStore::folder(dir.path() / "Application Support", false);
  FileSecretStore store{folder};
};

TEST_F(FileSecretStoreTest, TheFolderIsTheProgramsOwn) {
  EXPECT_EQ(folder, dir.path() / "Application Support" / "Quorvane Voice" / "Saved");
  EXPECT_EQ(FileSecretStore::folder("/data", true), fs::path("/data/Quorvane Voice Next/Saved"));
}

TEST_F(FileSecretStoreTest, SavesTheBareValueInPrivateFiles) {
  ASSERT_TRUE(store.save("tok-123", "quorvane-token"));
  const fs::path file = folder / "quorvane-token";
  EXPECT_EQ(files::read(file), "tok-123") << "no newline, no framing";
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(store.read("quorvane-token"), "tok-123");
  EXPECT_TRUE(store.contains("quorvane-token"));

  // A second save under the same name must leave one directory entry; a temporary file left beside
  // it would make the count 2.
  ASSERT_TRUE(store.save("tok-456", "quorvane-token"));
  EXPECT_EQ(store.read("quorvane-token"), "tok-456") << "replaced whole";
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1) << "no leftovers";
}

TEST_F(FileSecretStoreTest, AnOpenFolderIsClosedAgainOnSave) {
  // The folder exists beforehand with wider rights, so setting the mode only when creating it
  // would not pass.
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms(0755));
  ASSERT_TRUE(store.save("t", "quorvane-token"));
  EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(FileSecretStoreTest, ASaveThatCannotWriteSaysSo) {
  // A plain file in the parent's place stops the folder from being created even for root, whom a
  // read-only folder would not stop.
  writeRaw(dir.path() / "blocker", "a file where the folder should be");
  FileSecretStore blocked(dir.path() / "blocker" / "Saved");
  EXPECT_FALSE(blocked.save("t", "quorvane-token"));
}

struct ReadCase {
  std::string bytes;
  std::optional<std::string> read;
};
class FileSecretReads : public FileSecretStoreTest, public ::testing::WithParamInterface<ReadCase> {};
TEST_P(FileSecretReads, TrimAndRefuseWhatIsNoToken) {
  writeRaw(folder / "quorvane-token", GetParam().bytes);
  EXPECT_EQ(store.read("quorvane-token"), GetParam().read);
  // contains follows read, not the file's existence: a file holding only white space counts as no
  // secret.
  EXPECT_EQ(store.contains("quorvane-token"), GetParam().read.has_value());
}
// White space goes from the ends but stays inside, as in "tok en". Nothing left after trimming
// reads as no value, and so does 0xff, a byte that valid UTF-8 cannot hold.
INSTANTIATE_TEST_SUITE_P(Table, FileSecretReads,
                         ::testing::Values(ReadCase{" \ttok\r\n", "tok"}, ReadCase{"tok en", "tok en"},
                                           ReadCase{" \n\n", std::nullopt}, ReadCase{"", std::nullopt},
                                           ReadCase{"tok\xff", std::nullopt}));

TEST_F(FileSecretStoreTest, MissingAndRemovedFilesReadAsNothing) {
  EXPECT_EQ(store.read("quorvane-token"), std::nullopt);
  store.remove("quorvane-token");  // nothing there: ignored
  ASSERT_TRUE(store.save("t", "quorvane-token"));
  store.remove("quorvane-token");
  EXPECT_FALSE(fs::exists(folder / "quorvane-token"));
  EXPECT_EQ(store.read("quorvane-token"), std::nullopt);
}

struct NameCase {
  std::string account, file;
};
class FileNames : public ::testing::TestWithParam<NameCase> {};
TEST_P(FileNames, KeepOnlyLettersDigitsDashAndUnderscore) {
  EXPECT_EQ(FileSecretStore::fileName(GetParam().account), GetParam().file);
}
// Letters and digits go by Unicode, so ü, 名 and the Arabic-Indic digit stay, while dots, slashes,
// spaces and the emoji go. "../../etc/passwd" keeps no separator that could lead out of the
// folder.
INSTANTIATE_TEST_SUITE_P(Table, FileNames,
                         ::testing::Values(NameCase{"quorvane-token", "quorvane-token"},
                                           NameCase{"../../etc/passwd", "etcpasswd"},
                                           NameCase{"a b.c/d\\e", "abcde"},
                                           NameCase{"ünï_cödé-2", "ünï_cödé-2"}, NameCase{"名前٣", "名前٣"},
                                           NameCase{"key 🔑", "key"}, NameCase{"..", ""}));

// Both names filter to "mytoken", so accounts that differ only in dropped characters would
// overwrite each other.
TEST_F(FileSecretStoreTest, NamesThatFilterAlikeShareAFile) {
  ASSERT_TRUE(store.save("one", "my token"));
  EXPECT_EQ(store.read("my/token"), "one");
}

// "../" filters to an empty name, and save must refuse it before it creates the folder.
TEST_F(FileSecretStoreTest, ANameWithNothingLeftIsNeverWritten) {
  EXPECT_FALSE(store.save("t", "../"));
  EXPECT_FALSE(fs::exists(folder)) << "nothing created";
}

// The account over real files: what a sign-in and a sign-out leave on disk.
TEST(KeychainFiles, SignInAndOutLeaveTheFileAsTheyShould) {
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  test::TempDir dir;
  auto store = std::make_shared<FileSecretStore>(FileSecretStore::folder(dir.path(), false));
  auto http = std::make_shared<FakeHttpTransport>();
  auto defaults = std::make_shared<MemoryDefaults>();
  Settings settings(defaults, nullptr);
  auto account = std::make_shared<QuorvaneAccount>(http, defaults, store, settings);
  EXPECT_FALSE(account->signedIn.get());

  // The answer holds no email, so the typed address is the one kept and found again below.
  http->enqueue(FakeHttpAnswer::json(200, {{"token", "disk-token"}}));
  runTask(loop, account->signIn("a@example.com", "pw"));
  EXPECT_EQ(files::read(store->file(QuorvaneAccount::tokenKey)), "disk-token");
  // A second account over the same store and defaults stands for a restart: it knows only what the
  // first one wrote down.
  auto again = std::make_shared<QuorvaneAccount>(http, defaults, store, settings);
  EXPECT_TRUE(again->signedIn.get()) << "the next start finds the sign-in";
  EXPECT_EQ(again->email.get(), "a@example.com");

  http->enqueue(FakeHttpAnswer::json(200, Json::object()));
  runTask(loop, account->signOut());
  EXPECT_FALSE(fs::exists(store->file(QuorvaneAccount::tokenKey)));
}

}  // namespace
}  // namespace qv
