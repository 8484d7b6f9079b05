/*
 * Checks how preferences given as program arguments layer over a JSON file of stored ones. Reads
 * look at the arguments first, while writes and removals pass through to the file. The test fills
 * the store, puts the layer over it, then opens the same file afresh to see what landed there.
 */
#include <gtest/gtest.h>

#include "TempDir.h"
#include "platform/fake/FakeStores.h"
#include "platform/linux/XdgStores.h"
#include "service/QuorvaneAccount.h"
#include "support/Files.h"

namespace qv {
namespace {

TEST(ArgumentDefaults, OverrideTheStoredValueForThisRunAndAreNeverWritten) {
  test::TempDir dir;
  const auto file = dir.path() / "prefs.json";
  auto stored = std::make_shared<JsonFileDefaults>(file);
  stored->set("quorvaneServer", "https://stored.example.com");
  stored->set("liveWords", false);
  const char* argv[] = {"quorvane-voice", "-quorvaneServer", "http://127.0.0.1:8790",
                        "--verbose",      "-liveWords",      "YES",
                        "-dangling"};
  ArgumentDefaults defaults(stored, 7, argv);

  EXPECT_EQ(defaults.string("quorvaneServer"), "http://127.0.0.1:8790");
  // The account's base address is read through the same layer, so an argument redirects it too.
  EXPECT_EQ(QuorvaneAccount::base(defaults), "http://127.0.0.1:8790");
  EXPECT_TRUE(defaults.boolean("liveWords"));
  EXPECT_FALSE(defaults.object("dangling")) << "a key without a value is not an argument";
  EXPECT_FALSE(defaults.object("-verbose"));

  // Writes go to the stored preferences; the argument still wins for this run.
  defaults.set("quorvaneServer", "https://other.example.com");
  defaults.set("quorvaneEmail", "anna@example.com");
  EXPECT_EQ(defaults.string("quorvaneServer"), "http://127.0.0.1:8790");
  EXPECT_EQ(defaults.string("quorvaneEmail"), "anna@example.com");
  defaults.remove("liveWords");
  EXPECT_TRUE(defaults.boolean("liveWords"));

  // An unreadable file becomes an empty string and would pass this search; the fresh read that
  // follows fails in that case.
  const std::string written = files::read(file, 1 << 20).value_or("");
  EXPECT_EQ(written.find("127.0.0.1:8790"), std::string::npos) << written;
  JsonFileDefaults reread(file);
  EXPECT_EQ(reread.string("quorvaneServer"), "https://other.example.com");
  EXPECT_FALSE(reread.object("liveWords"));
}

}  // namespace
}  // namespace qv
