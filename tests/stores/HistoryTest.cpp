/*
 * Checks the list of past dictations against real files in a temporary folder: loading, adding,
 * clearing, strict decoding and the count of today's words. Adding puts the newest entry first,
 * trims the list to 50 and saves at once, so a test can read the file right after the call.
 * Persistence is shown by building a second History on the same path. The word count depends on
 * the process's time zone, which a small guard changes and restores around each check.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>

#include "TempDir.h"
#include "platform/fake/FakeStores.h"
#include "stores/History.h"
#include "support/Files.h"
#include "support/Json.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

class HistoryTest : public ::testing::Test {
 protected:
  // Each member is made from the one before it, so this order has to stay.
  test::TempDir dir;
  FolderPaths paths{dir.path()};
  fs::path file = History::defaultFile(paths, false);

  static History::Entry entry(std::string text, double date = 800000000.0,
                              std::optional<std::string> app = "Notes") {
    return History::Entry::make(Date::fromReference(date), std::move(text), "raw " + text, 1.5,
                                std::move(app));
  }
  // Reads the file anew at every call, so it shows what was saved and not the list in memory.
  Json onDisk() const { return Json::parse(files::read(file).value()); }
};

TEST_F(HistoryTest, FirstLaunchHasNothingAndTheFirstAdditionCreatesFolderAndFile) {
  History h(file);
  EXPECT_TRUE(h.entries->empty());
  // Building a History writes nothing, not even its folder; the first addition does that.
  EXPECT_FALSE(fs::exists(file.parent_path()));
  h.add(entry("hello"));
  Json j = onDisk();
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0]["text"], "hello");
  EXPECT_EQ(j[0]["raw"], "raw hello");
  EXPECT_EQ(j[0]["app"], "Notes");
  EXPECT_DOUBLE_EQ(j[0]["date"].get<double>(), 800000000.0);
  EXPECT_EQ(j[0]["id"].get<std::string>(), h.entries->front().id.string());
}

TEST_F(HistoryTest, EntriesRoundTripThroughTheFileExactly) {
  // Outlives the block below, so the first History is gone before a second one loads the file.
  std::vector<History::Entry> written;
  {
    History h(file);
    h.add(entry("first", 1.25));
    // Neither the date nor 0.1 has an exact binary form, so the file must carry enough digits to
    // give back the same doubles. The text adds quotes, a line break and characters outside ASCII.
    h.add(History::Entry::make(Date::fromReference(-12345.678901234),
                               "Zoë 👩‍👩‍👧 \"quoted\" / slash\n日本語", "", 0.1,
                               std::nullopt));
    written = h.entries.get();
  }
  History again(file);
  EXPECT_EQ(again.entries.get(), written);
  // Index 0 is the entry added last, the one without an application.
  EXPECT_FALSE(onDisk()[0].contains("app")) << "no application, no key";
  EXPECT_FALSE(again.entries->front().app.has_value());
}

TEST_F(HistoryTest, TheFiftyFirstAdditionDropsTheOldest) {
  History h(file);
  // Adds n0 to n50. With the newest in front, n50 leads, n0 falls out and n1 is the last one left.
  for (int i = 0; i < 51; ++i) h.add(entry("n" + std::to_string(i)));
  ASSERT_EQ(h.entries->size(), 50u);
  EXPECT_EQ(h.entries->front().text, "n50");
  EXPECT_EQ(h.entries->back().text, "n1");
  Json j = onDisk();
  ASSERT_EQ(j.size(), 50u);
  EXPECT_EQ(j.back()["text"], "n1");
}

TEST_F(HistoryTest, AFileWithMoreThanFiftyIsTakenWholeAndTrimmedAtTheNextAddition) {
  std::vector<History::Entry> many;
  for (int i = 0; i < 60; ++i) many.push_back(entry("old" + std::to_string(i)));
  // Written by hand before any History exists, so the folder has to be made here.
  files::createDirectories(file.parent_path());
  files::writeAtomically(file, History::encode(many));
  History h(file);
  EXPECT_EQ(h.entries->size(), 60u);
  // 60 and 1 make 61, and the list and the file are both cut to 50.
  h.add(entry("new"));
  EXPECT_EQ(h.entries->size(), 50u);
  EXPECT_EQ(onDisk().size(), 50u);
}

TEST_F(HistoryTest, ADamagedFileLoadsEmptyAndIsKeptAsideAtTheNextAddition) {
  // Two kinds of damage: JSON that breaks off, and valid JSON whose entry lacks the raw text.
  for (const char* damaged :
       {"[{\"id\": ", R"([{"id":"6F1C2E7A-9B0D-4C3E-8F21-1A2B3C4D5E6F","date":1,"text":"a","seconds":1}])"}) {
    // Removes the file kept aside in the previous round, so that each round starts without one.
    fs::remove_all(file.parent_path());
    files::createDirectories(file.parent_path());
    files::writeAtomically(file, damaged);
    History h(file);
    EXPECT_TRUE(h.entries->empty()) << damaged;
    h.add(entry("after"));
    ASSERT_EQ(onDisk().size(), 1u);
    EXPECT_EQ(onDisk()[0]["text"], "after");
    fs::path kept = file;
    // The += operator extends the file name itself; /= would have named a file inside a folder.
    kept += ".damaged";
    EXPECT_EQ(files::read(kept).value(), damaged) << "the user's older file is not destroyed";
    // By now the file on disk is a good one, so this save has nothing to keep aside.
    h.add(entry("later"));
    fs::path second = file;
    second += ".damaged-2";
    EXPECT_FALSE(fs::exists(second)) << "kept once, not at every save";
  }
}

struct DecodeCase {
  const char* name;
  const char* json;
  bool ok;
};

class HistoryDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(HistoryDecode, IsStrict) {
  EXPECT_EQ(History::decode(GetParam().json).has_value(), GetParam().ok) << GetParam().json;
}

// A valid id as a piece of a string literal, joined to its neighbours by the compiler. Cases that
// use it can fail only through their other fields.
#define QV_ID "\"id\":\"6f1c2e7a-9b0d-4c3e-8f21-1a2b3c4d5e6f\""
// Key order and unknown keys do not matter, and app may be missing or null, but every other field
// must be present with the right type. One bad entry rejects the whole list. An empty file is not
// an empty list: only "[]" is.
INSTANTIATE_TEST_SUITE_P(
    Cases, HistoryDecode,
    ::testing::Values(
        DecodeCase{"emptyArray", "[]", true},
        DecodeCase{"full",
                   "[{" QV_ID ",\"date\":1.5,\"text\":\"a\",\"raw\":\"b\",\"seconds\":2,\"app\":\"X\"}]",
                   true},
        DecodeCase{"anyOrderExtraKeys",
                   "[{\"seconds\":2,\"extra\":[1],\"raw\":\"b\",\"text\":\"a\",\"date\":3," QV_ID "}]", true},
        DecodeCase{"appNull",
                   "[{" QV_ID ",\"date\":1,\"text\":\"a\",\"raw\":\"b\",\"seconds\":2,\"app\":null}]", true},
        DecodeCase{"appNumber",
                   "[{" QV_ID ",\"date\":1,\"text\":\"a\",\"raw\":\"b\",\"seconds\":2,\"app\":1}]", false},
        DecodeCase{"dateString", "[{" QV_ID ",\"date\":\"1\",\"text\":\"a\",\"raw\":\"b\",\"seconds\":2}]",
                   false},
        DecodeCase{"textNull", "[{" QV_ID ",\"date\":1,\"text\":null,\"raw\":\"b\",\"seconds\":2}]", false},
        DecodeCase{"noSeconds", "[{" QV_ID ",\"date\":1,\"text\":\"a\",\"raw\":\"b\"}]", false},
        DecodeCase{"badId", "[{\"id\":\"not-a-uuid\",\"date\":1,\"text\":\"a\",\"raw\":\"b\",\"seconds\":2}]",
                   false},
        DecodeCase{"notArray", "{}", false}, DecodeCase{"entryNotObject", "[1]", false},
        DecodeCase{"trailingGarbage", "[] x", false}, DecodeCase{"emptyFile", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HistoryTest, ClearingWritesAnEmptyArrayAndNotifiesOnce) {
  History h(file);
  h.add(entry("a"));
  int notified = 0;
  // Subscribed after the addition, so that only the clearing is counted.
  auto sub = h.entries.subscribe([&](const auto&) { ++notified; });
  h.clear();
  EXPECT_EQ(notified, 1);
  EXPECT_EQ(files::read(file).value(), "[]");
}

TEST_F(HistoryTest, TheTestCopyKeepsItsOwnFile) {
  fs::path normal = History::defaultFile(paths, false);
  fs::path next = History::defaultFile(paths, true);
  EXPECT_EQ(normal, dir.path() / "Application Support" / "Quorvane Voice" / "history.json");
  EXPECT_EQ(next, dir.path() / "Application Support" / "Quorvane Voice Next" / "history.json");
  // Each History here lives for one statement, so the checks below can only see what reached the
  // disk.
  History(normal).add(entry("normal"));
  History(next).add(entry("test copy"));
  EXPECT_EQ(History(normal).entries->front().text, "normal");
  EXPECT_EQ(History(next).entries->size(), 1u);
}

TEST_F(HistoryTest, AFailedSaveKeepsTheListInMemory) {
  // A plain file stands where the folder would go, so the folder cannot be created and the save
  // must fail. The addition still has to succeed without throwing.
  files::writeAtomically(dir.path() / "blocker", "a file where the folder should be");
  History h(dir.path() / "blocker" / "history.json");
  h.add(entry("kept"));
  EXPECT_EQ(h.entries->size(), 1u);
}

// Runs the body with the process in another time zone (POSIX rules: no tz database needed).
class TimeZone {
 public:
  explicit TimeZone(const char* tz) {
    // Copied into a string, because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (const char* old = getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new value; some conversions, such as localtime_r, need not
    // look at TZ by themselves.
    tzset();
  }
  ~TimeZone() {
    // A variable that was not set before is removed again, which is not the same as leaving it set
    // to something.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set.
  std::optional<std::string> saved_;
};

TEST_F(HistoryTest, WordsTodayCountsTheLocalCalendarDay) {
  // 2026-03-02 00:30 UTC, and entries around midnight UTC.
  const Date now = Date::fromUnix(1772411400.0);
  // The entries are added before any zone is chosen. The same three give different counts below,
  // so the day is worked out at each call and not stored.
  History h(file);
  h.add(History::Entry::make(now.adding(-31 * 60), "late yesterday", "", 1));  // 23:59 UTC the day before
  h.add(History::Entry::make(now.adding(-10 * 60), "Hello  brave\nnew world", "", 1));
  h.add(History::Entry::make(now, "\t", "", 1));
  {
    TimeZone utc("UTC0");
    // Only 00:20 and 00:30 fall on March 2nd. Double spaces and line breaks separate words just
    // once, giving 4, and the lone tab adds none.
    EXPECT_EQ(h.wordsToday(now), 4u);
  }
  {
    // Five hours west of UTC it is still the evening of March 1st for all three.
    TimeZone west("EST5");
    // Local times are 18:59, 19:20 and 19:30, all on one day: 2 + 4 + 0 words.
    EXPECT_EQ(h.wordsToday(now), 6u);
  }
  {
    // An hour east: 01:30 on March 2nd; 00:59 yesterday-UTC is already today.
    TimeZone east("CET-1");
    // POSIX zone strings count hours west of UTC, so the minus sign means east. The oldest entry
    // is at 00:59 and its 2 words join the 4.
    EXPECT_EQ(h.wordsToday(now), 6u);
  }
  History empty(dir.path() / "none.json");
  // A file that does not exist counts as an empty history.
  EXPECT_EQ(empty.wordsToday(now), 0u);
}

TEST_F(HistoryTest, WordsTodaySurvivesDatesBeyondTheCalendar) {
  History h(file);
  // 1e300 seconds fits no integer time type, so it cannot be turned into a calendar day.
  h.add(History::Entry::make(Date::fromReference(1e300), "far future", "", 1));
  // Now and the entry are the same instant, yet its two words are not counted: without a calendar
  // day there is no today.
  EXPECT_EQ(h.wordsToday(Date::fromReference(1e300)), 0u);
  EXPECT_EQ(h.wordsToday(Date::fromUnix(1772411400.0)), 0u);
}

}  // namespace
}  // namespace qv
