/*
 * Checks the clean-up decisions that need neither an account nor a network: which style an
 * application gets, whether a text is worth sending to the model, whether an answer may replace
 * the original words, and how a spoken command is split. The tests are tables of inputs and
 * expected results, and the calls under test are static, so the cases share no state. SCOPED_TRACE
 * names the failing row.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cleanup/Cleanup.h"
#include "cleanup/WingCommand.h"

namespace qv {
namespace {

// Gives n distinct words without punctuation, such as "word0 word1 word2" for 3. Being distinct,
// they can't trip the stutter check, so only the length of the run decides.
std::string words(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ' ';
    out += "word" + std::to_string(i);
  }
  return out;
}

// Adds no separator of its own, so the phrase has to end in a space if its copies are to stay
// separate words.
std::string repeatedPhrase(std::string_view phrase, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += phrase;
  return out;
}

// Matching ignores case and needs only the beginning of the identifier, so "com.apple.mailX" still
// counts as email. A missing, empty or unlisted identifier falls back to "general".
TEST(CleanupStyle, PicksTheFirstListWithAMatchingPrefix) {
  struct Case {
    std::optional<std::string> bundleID;
    std::string style;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "general"},
      {"", "general"},
      {"org.gnome.gedit", "general"},
      {"com.apple.dt.Xcode", "code"},
      {"com.jetbrains.pycharm", "code"},
      {"com.microsoft.VSCode", "code"},
      {"com.apple.mailX", "email"},
      {"COM.APPLE.MAIL", "email"},
      {"com.microsoft.teams2", "chat"},
      {"com.tinyspeck.slackmacgap", "chat"},
      {"com.apple.notes", "document"},
      {"com.apple.TextEdit", "document"},
      // A prefix, not a substring.
      {"x.com.apple.notes", "general"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bundleID.value_or("(none)"));
    EXPECT_EQ(Cleanup::style(c.bundleID), c.style);
  }
}

// Three words are still too few and the fourth tips it. Spaces, tabs and line breaks at the ends
// add no words.
TEST(CleanupNeedsModel, WantsMoreThanThreeWords) {
  EXPECT_FALSE(Cleanup::needsModel(""));
  EXPECT_FALSE(Cleanup::needsModel("  one two\tthree\n"));
  EXPECT_TRUE(Cleanup::needsModel("one two three four"));
  // Words are what white space separates, whatever the script: this text has four such groups.
  EXPECT_TRUE(Cleanup::needsModel("日本語 の テキスト です"));
}

TEST(CleanupWorthIt, LooksForFillersStuttersAndMissingPunctuation) {
  const std::string thirty = words(30);
  std::string thirtyWithComma = thirty;
  // Puts the comma straight after the first word, giving "word0, word1 ...". That single mark is
  // enough to make the same thirty words not worth a clean-up.
  thirtyWithComma.insert(thirtyWithComma.find(' '), ",");
  struct Case {
    std::string text;
    bool worth;
  };
  // The unpunctuated run has to be longer than 25 words: 26 qualify and 25 do not. Fillers match
  // as whole words, so "Umbrellas" is no "um", and a stutter is found regardless of case.
  const std::vector<Case> cases = {
      {"um yes ok", false},
      {"so um I think so", true},
      {"Well, um, I think so.", true},
      {"so\tum\tI\tthink", true},
      {"Umbrellas are over there", false},
      {"we we should go now", true},
      {"We WE should go now", true},
      {"scratch that, send it tomorrow", true},
      {"please add a bullet point here", true},
      // Every character other than a-z, 0-9, apostrophe and space counts as a space on its own.
      {"café café au lait", true},
      {"I'd like that, I'd say", false},
      {"this is a plain sentence of exactly ten words here", false},
      {thirty, true},
      {thirtyWithComma, false},
      {words(26), true},
      {words(25), false},
      {words(30) + "?", false},
      // Non-Latin words normalise to nothing, so they never count as a long unpunctuated run.
      {repeatedPhrase("мы идём домой ", 10), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Cleanup::worthIt(c.text), c.worth);
  }
}

TEST(CleanupHasCorrectionWords, FindsSpokenSelfCorrections) {
  struct Case {
    std::string text;
    bool correction;
  };
  // A "no" counts when other words come before it, as in "five no six", but not when it opens the
  // text, as in "no problem at all". Case, commas and line breaks between the words of a phrase
  // make no difference.
  const std::vector<Case> cases = {
      {"meet at five no six please", true},
      {"I said no", true},
      {"No.", false},
      {"no problem at all", false},
      {"Send it Tuesday, no wait, Wednesday", true},
      {"wait\n\nno,   really", true},
      {"Actually I'm fine", true},
      {"I didn't mean that", true},
      {"Oops", true},
      {"Call Anna instead", true},
      {"Call Anna tomorrow", false},
      {"book the room for three people", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Cleanup::hasCorrectionWords(c.text), c.correction);
  }
}

TEST(CleanupAccept, UsesTheUnwrappedAnswerUnlessEmptyOrRunaway) {
  struct Case {
    std::string raw;
    std::string cleaned;
    std::string used;
  };
  // Two code points, a thumb and a skin tone, that a reader sees as one character. With "héllo "
  // in front that makes 7 characters, and 3 x 7 / 2 + 40 is 50 in whole numbers, so 51 emoji are
  // refused.
  const std::string emoji = "\U0001F44D\U0001F3FD";
  std::string fiftyEmoji;
  for (int i = 0; i < 50; ++i) fiftyEmoji += emoji;
  const std::vector<Case> cases = {
      // 11 characters allow 3 x 11 / 2 + 40 = 56.
      {"hello there", std::string(56, 'a'), std::string(56, 'a')},
      {"hello there", std::string(57, 'a'), "hello there"},
      {"hello there", "<<<Hello there.>>>", "Hello there."},
      {"hello there", " \n<<< Hello there. >>>\n", "Hello there."},
      {"hello there", "<<<Hello there.", "Hello there."},
      {"hello there", "Hello there.>>>", "Hello there."},
      {"hello there", "   ", "hello there"},
      {"hello there", "<<<>>>", "hello there"},
      {"hello there", ">>>", "hello there"},
      // Lengths are user-perceived characters: 7 allow 50 emoji of four code points each.
      {"héllo " + emoji, fiftyEmoji, fiftyEmoji},
      {"héllo " + emoji, fiftyEmoji + emoji, "héllo " + emoji},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cleaned);
    EXPECT_EQ(Cleanup::accept(c.raw, c.cleaned), c.used);
  }
}

TEST(WingCommandMarked, SplitsAtTheMarkedWordAndTrimsTheJoint) {
  struct Case {
    std::string transcript;
    size_t at;
    std::string text;
    std::string instruction;
  };
  // The number counts the white-space separated words before the mark: with 4 the dash is the
  // first word of the instruction, and is trimmed away. A number past the end leaves the
  // instruction empty, and 0 leaves the text empty. Runs of white space become one space, while
  // the colon inside "note: buy milk" stays.
  const std::vector<Case> cases = {
      {"send this to Anna, \u2014 make it shorter", 4, "send this to Anna", "make it shorter"},
      {"send this to Anna", 9, "send this to Anna", ""},
      {"send this to Anna", 0, "", "send this to Anna"},
      {"  hello\n\nworld \t now ", 1, "hello", "world now"},
      {"note: buy milk \u2013 then \u2013 ;", 3, "note: buy milk", "then"},
      {"-- first; second --", 2, "first", "second"},
      {"", 3, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.transcript);
    const WingCommand cmd = WingCommand::marked(c.transcript, c.at, true);
    EXPECT_EQ(cmd.text, c.text);
    EXPECT_EQ(cmd.instruction, c.instruction);
    EXPECT_TRUE(cmd.closed);
  }
  // The flag is handed through unchanged, so both values are tried.
  EXPECT_FALSE(WingCommand::marked("a b", 1, false).closed);
}

}  // namespace
}  // namespace qv
