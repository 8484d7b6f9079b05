/*
 * Checks how live text is revised in a field: LiveTyper compares what it typed last with the new
 * text and picks a way to change the field. The pure parts come first: tokens splits into words,
 * hunks finds small changed spots or refuses, edit gives the backspace-and-retype fallback, and
 * steps turns hunks into caret moves. The later tests run a whole typer on a fake desktop with a
 * virtual clock, so delays and spawned tasks advance only when the test drives the loop. In the
 * key traces # is a Backspace, and < and > are the left and right arrows.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "insertion/Inserter.h"
#include "insertion/Keyboard.h"
#include "insertion/LiveTyper.h"
#include "insertion/OwnEvent.h"
#include "platform/fake/FakeDesktop.h"
#include "platform/fake/VirtualLoop.h"
#include "support/Text.h"

namespace qv {
namespace {

using Hunk = LiveTyper::Hunk;
using Hunks = std::vector<Hunk>;

std::string repeated(std::string_view word, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += word;
  return out;
}

// Pairs of live texts as a recognizer revises them: Latin, accents (composed and combining), emoji
// with modifiers and joiners, flags, and scripts without spaces or with combining vowel signs.
struct Revision {
  std::string old;
  std::string now;
};
const std::vector<Revision>& revisions() {
  static const std::vector<Revision> list = {
      {"I like cats", "I love cats"},
      {"I like cats and dogs", "I like cats, and dogs."},
      {"send it to the team on Friday", "send it to Anna on Friday morning"},
      {"the the meeting is at five", "the meeting is at six"},
      {"Cafe au lait please", "Café au lait please"},
      {"Cafe\u0301 au lait please", "Cafe au lait please"},
      {"great job \U0001F44D team", "great job \U0001F44D\U0001F3FD team"},
      {"family \U0001F468\u200D\U0001F469\u200D\U0001F467 photo",
       "family \U0001F468\u200D\U0001F469\u200D\U0001F466 photos"},
      {"flags \U0001F1EF\U0001F1F5 and \U0001F1EB\U0001F1F7 here",
       "flags \U0001F1E9\U0001F1EA and \U0001F1EB\U0001F1F7 here"},
      {"東京 に 行きます", "京都 に 行きました"},
      {"नमस्ते दुनिया आज", "नमस्ते दुनिया कल"},
      {"Привет мир как дела", "Привет мир, как твои дела"},
      {"a b c d e f", "a c d x f g"},
  };
  return list;
}

// A token is a word plus the spaces behind it, so joining the tokens gives the text back without
// separators. Spaces at the very start have no word to follow and form a token of their own.
TEST(LiveTyperTokens, KeepTrailingSpacesAndGiveTheTextBack) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a  b", {"a  ", "b"}},
      {"I like  cats", {"I ", "like  ", "cats"}},
      {"  hi", {"  ", "hi"}},
      {"end ", {"end "}},
      // Only U+0020 separates: tabs, line breaks and no-break spaces stay inside words.
      {"a\tb\nc\u00A0d e", {"a\tb\nc\u00A0d ", "e"}},
      {"\U0001F44D\U0001F3FD ok e\u0301t\u00E9", {"\U0001F44D\U0001F3FD ", "ok ", "e\u0301t\u00E9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LiveTyper::tokens(c.text), c.tokens);
  }
}

// A hunk is a start, a number of characters to delete and the text to put there. For "like "
// against "love ", which begins at 2, the shared "l" and "e " are trimmed off, leaving start 3,
// two characters out and "ov" in. Starts refer to the old text even after an earlier hunk changed
// its length: "four" stays at 14 although "two" shrank to "2".
TEST(LiveTyperHunks, FindTheChangedCharactersOfTheChangedWords) {
  struct Case {
    std::string old;
    std::string now;
    std::optional<Hunks> hunks;
  };
  const std::vector<Case> cases = {
      {"same text", "same text", Hunks{}},
      {"", "", Hunks{}},
      {"I like cats", "I love cats", Hunks{{3, 2, "ov"}}},
      {"abc def", "abc xyz def", Hunks{{4, 0, "xyz "}}},
      {"abc xyz def", "abc def", Hunks{{4, 4, ""}}},
      {"", "hello", Hunks{{0, 0, "hello"}}},
      {"one two three four", "one 2 three 4", Hunks{{4, 3, "2"}, {14, 4, "4"}}},
      // Offsets count user-perceived characters: the emoji with its skin tone is one.
      {"I \U0001F44D\U0001F3FD cats", "I \U0001F44D\U0001F3FD dogs", Hunks{{4, 3, "dog"}}},
      {"Cafe au lait", "Cafe\u0301 au lait", Hunks{{3, 1, "e\u0301"}}},
      {"東京 に 行きます", "東京 に 行きました", Hunks{{8, 1, "した"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old + " -> " + c.now);
    EXPECT_EQ(LiveTyper::hunks(c.old, c.now), c.hunks);
  }
}

TEST(LiveTyperHunks, RefuseChangesTooLargeToFixInPlace) {
  // Appending n characters to an old text of a given length costs exactly n.
  struct Case {
    size_t oldLength;
    size_t added;
    bool accepted;
  };
  // Old texts of up to 44 characters may cost 30, longer ones two thirds of their length: 45 gives
  // 30 and 60 gives 40. Each pair sits on the limit and one past it.
  const std::vector<Case> cases = {
      {44, 30, true}, {44, 31, false}, {45, 30, true}, {45, 31, false}, {60, 40, true}, {60, 41, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.oldLength) + " + " + std::to_string(c.added));
    // The closing space ends the last old token, so the added run is a word of its own and the
    // hunk deletes nothing.
    const std::string old = std::string(c.oldLength - 1, 'o') + " ";
    const std::string now = old + std::string(c.added, 'n');
    EXPECT_EQ(LiveTyper::hunks(old, now).has_value(), c.accepted);
  }

  // Deletions cost at most four a hunk, however long.
  const std::string longWords = "keep " + std::string(40, 'x') + " keep";
  // The old text has 50 characters, which allows a cost of 33. Counting the 41 deleted characters
  // in full would exceed that; capped, they cost 4.
  EXPECT_EQ(LiveTyper::hunks(longWords, "keep keep"), (Hunks{{5, 41, ""}}));

  // Thirteen hunks are too many even when each costs two; twelve are fine.
  const std::string letters = "a b c d e f g h i j k l m n o p q r s t u v w x y z ";
  std::string twelve = letters;
  // Letters stand at even indexes, so 2 * i visits 0, 4, 8 up to 44 and capitalizes every other
  // letter from a to w. The untouched letters between them keep the changes apart as twelve hunks.
  // Index 48 below is y, the next in that series.
  for (size_t i = 0; i < 24; i += 2) twelve[2 * i] = static_cast<char>(twelve[2 * i] - 'a' + 'A');
  std::string thirteen = twelve;
  thirteen[48] = 'Y';
  EXPECT_EQ(LiveTyper::hunks(letters, twelve)->size(), 12u);
  // Thirteen hunks at two each cost 26, under the 34 that 52 characters allow, so it is the number
  // of hunks that refuses them.
  EXPECT_FALSE(LiveTyper::hunks(letters, thirteen));

  // More than 400 tokens on either side.
  const std::string many = repeated("w ", 401);
  EXPECT_FALSE(LiveTyper::hunks(many, repeated("w ", 400) + "v"));
  EXPECT_FALSE(LiveTyper::hunks(repeated("w ", 400) + "v", many));
  // Exactly 400 tokens on both sides are still accepted; only the last word differs.
  EXPECT_TRUE(LiveTyper::hunks(repeated("w ", 400), repeated("w ", 399) + "v "));
}

// The plain version of the word walk: a full table of common-subsequence lengths, cell by cell.
// The typer computes the same lengths faster; the hunks must come out the same, ties included.
std::optional<Hunks> referenceHunks(std::string_view old, std::string_view now) {
  // Equal texts return before the token limit is looked at, so even a very long unchanged text
  // gives an empty list and not a refusal.
  if (old == now) return Hunks{};
  const auto a = LiveTyper::tokens(old);
  const auto b = LiveTyper::tokens(now);
  if (a.size() > 400 || b.size() > 400) return std::nullopt;
  const size_t n = a.size();
  const size_t m = b.size();
  std::vector<std::vector<size_t>> L(n + 1, std::vector<size_t>(m + 1, 0));
  // Filled from the ends backwards: L[i][j] is the longest common subsequence of the tokens from i
  // and from j onwards. The forward walk below can then read what each choice still leaves to
  // match.
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      L[i][j] = a[i] == b[j] ? L[i + 1][j + 1] + 1 : std::max(L[i + 1][j], L[i][j + 1]);

  // A run of changed words before trimming: where it starts in the old text, how many old
  // characters it deletes and which new words replace it.
  struct Open {
    size_t start = 0, length = 0;
    std::string text;
  };
  std::vector<Open> raw;
  std::optional<Open> open;
  // Ends the current run and keeps it if it deletes or inserts anything. It is called at each
  // matching token and once at the end, so neighbouring changes merge into one hunk and a match
  // separates them.
  auto close = [&] {
    if (open && (open->length > 0 || !open->text.empty())) raw.push_back(*open);
    open.reset();
  };
  // i and j are token positions in the old and new text; p is the position in the old text counted
  // in user-perceived characters.
  size_t i = 0, j = 0, p = 0;
  while (true) {
    if (i < n && j < m && a[i] == b[j]) {
      close();
      p += text::graphemeCount(a[i++]);
      ++j;
    } else if (i == n && j == m) {
      close();
      break;
    } else if (j == m || (i < n && L[i][j + 1] < L[i + 1][j])) {
      // Deletes an old word, but only when the new words have run out or deleting leaves strictly
      // more to match. On a tie the walk inserts first, and this choice decides where hunks land
      // among repeated words.
      if (!open) open = Open{p, 0, ""};
      open->length += text::graphemeCount(a[i]);
      p += text::graphemeCount(a[i++]);
    } else {
      if (!open) open = Open{p, 0, ""};
      // p stays where it is here, because inserted words take up no room in the old text.
      open->text += b[j++];
    }
  }
  const auto oldChars = text::graphemes(old);
  Hunks out;
  size_t cost = 0;
  for (const Open& h : raw) {
    // p was summed token by token, while oldChars splits the whole text. The two agree as long as
    // no old token starts inside a user-perceived character.
    std::vector<std::string> d(oldChars.begin() + long(h.start), oldChars.begin() + long(h.start + h.length));
    std::vector<std::string> t = text::graphemes(h.text);
    size_t k = 0;
    while (k < d.size() && k < t.size() && d[k] == t[k]) ++k;
    // The shared end is looked for only in what the shared start left over, so no character is
    // counted twice. For "aa" against "a", k is 1 and nothing remains for s to take.
    size_t s = 0;
    while (s < d.size() - k && s < t.size() - k && d[d.size() - 1 - s] == t[t.size() - 1 - s]) ++s;
    std::string kept;
    for (size_t c = k; c < t.size() - s; ++c) kept += t[c];
    const size_t length = d.size() - k - s;
    // A run that trimming leaves empty adds neither to the cost nor to the number of hunks.
    if (length == 0 && kept.empty()) continue;
    // Typed characters count in full and deletions up to four, so "ik" replaced by "ov" costs 2 +
    // 2 = 4.
    cost += text::graphemeCount(kept) + std::min<size_t>(length, 4);
    out.push_back({h.start + k, length, kept});
  }
  // Integer division: 44 characters would give 88 / 3 = 29 by the formula, so the fixed 30 keeps
  // the limit from dipping below that, and 45 gives 30 again.
  const size_t bound = oldChars.size() <= 44 ? 30 : 2 * oldChars.size() / 3;
  if (out.size() > 12 || cost > bound) return std::nullopt;
  return out;
}

TEST(LiveTyperHunks, MatchThePlainTableWalkOnRandomRevisions) {
  // Few distinct words make many equal tokens and so many ties.
  const std::vector<std::string> pieces = {"a ",    "b ", "a", "c  ", "e\u0301 ", "\U0001F44D\U0001F3FD ",
                                           "日本 ", " "};
  // The fixed seed gives the same texts on each run, so a mismatch can be reproduced.
  std::mt19937 random(20260302);
  auto text = [&](size_t words) {
    std::string out;
    for (size_t w = 0; w < words; ++w) out += pieces[random() % pieces.size()];
    return out;
  };
  for (int trial = 0; trial < 400; ++trial) {
    // Trials 0, 50, 100 and so on use 380 pieces, which gives the table walk a long text while
    // staying under the 400-token limit.
    const size_t words = trial % 50 == 0 ? 380 : random() % 30;
    // The old text stays made of whole pieces, none of which starts with a combining mark, so its
    // token counts add up as referenceHunks needs. Only `now` is cut at arbitrary code points.
    const std::string old = text(words);
    std::string now = old;
    // Revise a few places of the old text, or write a new one.
    if (random() % 4 == 0) {
      now = text(random() % 30);
    } else {
      for (int edit = 0; edit < 3 && !now.empty(); ++edit) {
        // At a code point boundary, which may well split a user-perceived character.
        size_t at = random() % now.size();
        while (at > 0 && (static_cast<unsigned char>(now[at]) & 0xC0) == 0x80) --at;
        if (random() % 2 == 0) {
          now.insert(at, pieces[random() % pieces.size()]);
        } else {
          // Moves past the continuation bytes, whose top two bits are 10, so a whole code point is
          // erased and `now` remains valid UTF-8.
          size_t end = at + 1;
          while (end < now.size() && (static_cast<unsigned char>(now[end]) & 0xC0) == 0x80) ++end;
          now.erase(at, end - at);
        }
      }
    }
    SCOPED_TRACE(old + " -> " + now);
    ASSERT_EQ(LiveTyper::hunks(old, now), referenceHunks(old, now));
  }
}

TEST(LiveTyperEdit, BackspacesToTheFirstDifferentCharacter) {
  EXPECT_EQ(LiveTyper::edit("I like cats", "I love cats"), (LiveTyper::Edit{8, "ove cats"}));
  EXPECT_EQ(LiveTyper::edit("abc", "abcdef"), (LiveTyper::Edit{0, "def"}));
  EXPECT_EQ(LiveTyper::edit("abcdef", "abc"), (LiveTyper::Edit{3, ""}));
  EXPECT_EQ(LiveTyper::edit("Café \U0001F44D\U0001F3FD!", "Café \U0001F44E!"),
            (LiveTyper::Edit{2, "\U0001F44E!"}));
  // A combining accent makes another character: one Backspace takes the whole "é".
  EXPECT_EQ(LiveTyper::edit("cafe\u0301", "cafe"), (LiveTyper::Edit{1, "e"}));
}

TEST(LiveTyperSteps, WorkFromTheBackAndReturnTheCaretToTheEnd) {
  // The hunk ends at 5 and the caret starts at 11: six to the left, two Backspaces, type, then six
  // to the right.
  EXPECT_EQ(LiveTyper::steps("I like cats", {{3, 2, "ov"}}), (LiveTyper::Steps{{{6, 2, "ov"}}, 6}));
  // Working from the back keeps the starts of earlier hunks valid. The last hunk ends at the
  // caret, so it needs no move. After typing "4" the caret is at 15 and the first hunk ends at 7,
  // hence 8 to the left; behind the new "2" lie " three 4", 8 characters again.
  EXPECT_EQ(LiveTyper::steps("one two three four", {{4, 3, "2"}, {14, 4, "4"}}),
            (LiveTyper::Steps{{{0, 4, "4"}, {8, 3, "2"}}, 8}));
  EXPECT_EQ(LiveTyper::steps("abc", {}), (LiveTyper::Steps{{}, 0}));
}

// Carrying out the steps in a real field, caret at the end of the old text, must give the new text
// with the caret back at its end, and leave the text around it alone.
TEST(LiveTyperSteps, TurnTheOldTextIntoTheNewInAField) {
  for (const Revision& r : revisions()) {
    SCOPED_TRACE(r.old + " -> " + r.now);
    const auto hunks = LiveTyper::hunks(r.old, r.now);
    ASSERT_TRUE(hunks);
    FakeDesktop desk;
    desk.field->setText("<< " + r.old + " >>");
    desk.field->placeCaret(static_cast<int64_t>(text::utf16Length("<< " + r.old)));
    // The plan knows nothing of the text around the live words. It relies on the caret being
    // exactly at the end of the old text when it starts.
    const auto plan = LiveTyper::steps(r.old, *hunks);
    for (const auto& move : plan.moves) {
      Keyboard::press(Keyboard::Key::left, move.left, *desk.keys);
      Keyboard::press(Keyboard::Key::backspace, move.deleteCount, *desk.keys);
      Keyboard::type(move.type, *desk.keys);
    }
    Keyboard::press(Keyboard::Key::right, plan.right, *desk.keys);
    EXPECT_EQ(desk.field->text(), "<< " + r.now + " >>");
    EXPECT_EQ(desk.field->selection,
              (Accessibility::TextRange{int64_t(text::utf16Length("<< " + r.now)), 0}));
  }
}

TEST(LivePolishTest, ShowsThePolishedWordsThenThoseHeardSince) {
  LivePolish polish;
  EXPECT_EQ(polish.shown("hello world um and more"), "hello world um and more");
  // The polished text is trimmed and stands for the first 3 heard words; shown then adds the heard
  // words from the fourth on, joined by single spaces.
  polish.update("  Hello, world.\n", 3);
  EXPECT_EQ(polish.polished, "Hello, world.");
  EXPECT_EQ(polish.shown("hello world um and more"), "Hello, world. and more");
  EXPECT_EQ(polish.shown("hello world um"), "Hello, world.");
  EXPECT_EQ(polish.shown("hello  world\tum   and\nmore"), "Hello, world. and more");
  // The heard text went back to fewer words than were polished: show it as heard.
  EXPECT_EQ(polish.shown("hello world"), "hello world");
  // Polish that is blank after trimming drops the count to 0 whatever was passed in, since
  // otherwise the first five words would vanish with nothing in their place.
  polish.update(" \n ", 5);
  EXPECT_EQ(polish.covered, 0u);
  EXPECT_EQ(polish.shown("hello world um"), "hello world um");
}

// The typer against a field that already holds the user's text around the caret.
class LiveTyperTest : public ::testing::Test {
 protected:
  static constexpr std::string_view before = "Notes: ";
  static constexpr std::string_view after = " (end)";

  LiveTyperTest() {
    desk.field->setText(std::string(before) + std::string(after));
    desk.field->placeCaret(static_cast<int64_t>(text::utf16Length(before)));
  }

  // The three routes a revision can take: unlisted goes by Backspace and retyping, listed swaps
  // through accessibility, and listed with refused writes falls back to arrow keys or a paste.
  enum class Target { unlisted, listed, listedRefusingWrites };
  void aim(Target target) {
    typer->appID = target == Target::unlisted ? "org.gnome.gedit" : "com.apple.TextEdit";
    desk.accessibility->refuseTextWrites = target == Target::listedRefusingWrites;
  }

  // The field shows `text` in place of the live words, with the caret after it.
  void expectShows(std::string_view text) {
    EXPECT_EQ(desk.field->text(), std::string(before) + std::string(text) + std::string(after));
    EXPECT_EQ(
        desk.field->selection,
        (Accessibility::TextRange{int64_t(text::utf16Length(std::string(before) + std::string(text))), 0}));
  }

  void run(Task<> task) {
    bool done = false;
    // The task and the flag come in as parameters, not captures: a coroutine keeps its parameters
    // in its own frame, while captures live in the lambda object and could be gone when it
    // resumes.
    auto wrapper = [](Task<> inner, bool* flag) -> Task<> {
      co_await inner;
      *flag = true;
    };
    spawn(wrapper(std::move(task), &done));
    loop.runAll();
    // Fails if the task is still suspended when the loop has nothing left to run.
    EXPECT_TRUE(done);
  }

  // Members are destroyed in reverse order, so the typer goes first and the loop outlives the
  // scope and the desktop.
  VirtualLoop loop;
  ScopedMainLoop scope{loop};
  FakeDesktop desk;
  std::shared_ptr<LiveTyper> typer =
      std::make_shared<LiveTyper>(desk.keys, desk.accessibility, desk.pasteboard);
};

TEST_F(LiveTyperTest, GrowingTextOnlyTypesTheNewTail) {
  aim(Target::unlisted);
  for (std::string text :
       {"I", "I like", "I like cats", "I like cats \U0001F431", "I like cats \U0001F431 and e\u0301"}) {
    typer->apply(text);
    expectShows(text);
    EXPECT_EQ(typer->typed, text);
  }
  EXPECT_EQ(desk.keys->downs(Keyboard::Key::backspace), 0u);
  // Applying the same text again must send nothing; the trace below would otherwise hold more than
  // one copy of the sentence.
  typer->apply("I like cats \U0001F431 and e\u0301");
  EXPECT_EQ(desk.keys->trace(), "I like cats \U0001F431 and e\u0301");
}

TEST_F(LiveTyperTest, EveryRevisionLandsInTheFieldWhateverTheTarget) {
  for (Target target : {Target::unlisted, Target::listed, Target::listedRefusingWrites}) {
    for (const Revision& r : revisions()) {
      SCOPED_TRACE(std::to_string(static_cast<int>(target)) + ": " + r.old + " -> " + r.now);
      desk = FakeDesktop();
      desk.field->setText(std::string(before) + std::string(after));
      desk.field->placeCaret(static_cast<int64_t>(text::utf16Length(before)));
      // The earlier typer still holds the keys, accessibility and pasteboard of the earlier
      // desktop, so it is replaced too. aim has to follow, as it sets up both new objects.
      typer = std::make_shared<LiveTyper>(desk.keys, desk.accessibility, desk.pasteboard);
      aim(target);

      typer->apply(r.old);
      expectShows(r.old);
      typer->apply(r.now);
      // Lets a correction that was put off to its own task finish; with the other two targets the
      // field is already right.
      loop.runAll();
      expectShows(r.now);
      EXPECT_EQ(typer->typed, r.now);
      EXPECT_FALSE(typer->fixing);
    }
  }
}

TEST_F(LiveTyperTest, UnlistedApplicationBackspacesToTheFirstDifferenceAndRetypes) {
  aim(Target::unlisted);
  typer->apply("I like cats and dogs");
  desk.keys->events.clear();
  typer->apply("I love cats and dogs");
  EXPECT_EQ(desk.keys->trace(), repeated("#", 17) + "ove cats and dogs");
  EXPECT_EQ(desk.accessibility->writes, 0u);
  expectShows("I love cats and dogs");
}

TEST_F(LiveTyperTest, ListedApplicationSwapsTheTextThroughAccessibilityWithoutKeys) {
  aim(Target::listed);
  typer->apply("I like cats and dogs");
  desk.keys->events.clear();
  typer->apply("I love cats and dogs");
  // The swap is complete when apply returns: no loop has run, and no key was sent.
  EXPECT_TRUE(desk.keys->events.empty());
  EXPECT_FALSE(typer->fixing);
  expectShows("I love cats and dogs");
}

TEST_F(LiveTyperTest, RefusedSwapFixesTheWordWithArrowKeysInALaterTask) {
  aim(Target::listedRefusingWrites);
  typer->apply("I like cats and dogs");
  desk.keys->events.clear();

  typer->apply("I love cats and dogs");
  // The correction runs as its own task; the caller goes on at once.
  EXPECT_TRUE(typer->fixing);
  EXPECT_EQ(typer->typed, "I love cats and dogs");
  expectShows("I like cats and dogs");
  // Live text that arrives meanwhile waits for the correction to end.
  typer->waiting = "I love cats and big dogs";

  // The first hunk ends at 5 of 20 characters, hence 15 steps left, two Backspaces, "ov" and 15
  // steps back. The parked text then puts "big " before "dogs", four characters from the end.
  loop.runUntilIdle();
  // The parked text is another insertion, fixed the same way.
  EXPECT_EQ(desk.keys->trace(), repeated("<", 15) + "##ov" + repeated(">", 15) + "<<<<big >>>>");
  EXPECT_FALSE(typer->fixing);
  EXPECT_FALSE(typer->waiting);
  expectShows("I love cats and big dogs");
  // Held modifiers would change what the arrows and Backspace do, so none are set. The marker is
  // what lets the key catchers tell these events from the user's.
  for (const auto& e : desk.keys->events) {
    EXPECT_EQ(e.flags, 0u);
    EXPECT_EQ(e.userData, ownEventMarker);
  }
}

TEST_F(LiveTyperTest, ListedApplicationRetypesAChangeTooLargeForHunks) {
  // 30 new characters are beyond what a correction of a 19-character text may cost.
  aim(Target::listed);
  typer->apply("the quick brown fox");
  desk.keys->events.clear();
  // The cost is 30 typed characters plus 4 for the deletion, 34 against a limit of 30. Hunks are
  // refused, so not even an accessibility write is tried.
  typer->apply("a slow green turtle swims home");
  EXPECT_EQ(desk.accessibility->writes, 0u);
  EXPECT_EQ(desk.keys->downs(Keyboard::Key::backspace), 19u);
  expectShows("a slow green turtle swims home");
}

TEST_F(LiveTyperTest, ReplaceTypesAModestChangeAfterLettingTheLastKeysSettle) {
  aim(Target::unlisted);
  typer->apply("see you at five");
  desk.keys->events.clear();

  bool done = false;
  auto finish = [](std::shared_ptr<LiveTyper> t, bool* flag) -> Task<> {
    co_await t->replace("See you at five.");
    *flag = true;
  };
  spawn(finish(typer, &done));
  loop.runUntilIdle();
  // After 0.1 seconds nothing has been sent, and after 0.2 it is finished, so the settle delay
  // lies between the two.
  loop.advance(0.1);
  EXPECT_FALSE(done);
  EXPECT_TRUE(desk.keys->events.empty());
  loop.advance(0.1);
  EXPECT_TRUE(done);
  // The first letter already differs, so the 15 characters are typed afresh.
  EXPECT_EQ(desk.keys->trace(), repeated("#", 15) + "See you at five.");
  expectShows("See you at five.");
  // The final text no longer counts as live: nothing that comes later may delete it.
  EXPECT_EQ(typer->typed, "");
}

TEST_F(LiveTyperTest, ReplaceErasesAndPastesWhenMoreThanFortyBackspacesWouldBeNeeded) {
  aim(Target::unlisted);
  struct Case {
    std::string live;
    bool pasted;
  };
  // Nothing in common with the final text: every live character is a Backspace.
  for (const Case& c : {Case{repeated("abc ", 15), true}, Case{repeated("abc ", 10) + "a", true},
                        Case{repeated("abc ", 10), false}, Case{repeated("abc ", 7) + "ab", false}}) {
    // The live texts are 60, 41, 40 and 30 characters long: 40 Backspaces are still followed by
    // typing, 41 by a paste.
    SCOPED_TRACE(c.live.size());
    desk = FakeDesktop();
    desk.field->setText(std::string(before) + std::string(after));
    desk.field->placeCaret(static_cast<int64_t>(text::utf16Length(before)));
    typer = std::make_shared<LiveTyper>(desk.keys, desk.accessibility, desk.pasteboard);
    aim(Target::unlisted);
    typer->apply(c.live);
    desk.keys->events.clear();

    run(typer->replace("Xyz.\nDone"));
    EXPECT_EQ(desk.keys->downs(Keyboard::Key::backspace), text::graphemeCount(c.live));
    EXPECT_EQ(desk.keys->downs(Keyboard::Key::v), c.pasted ? 1u : 0u);
    // A paste keeps the line break; typed text has it as a space.
    expectShows(c.pasted ? "Xyz.\nDone" : "Xyz. Done");
    EXPECT_EQ(typer->typed, "");
  }
}

TEST_F(LiveTyperTest, ReplaceInAListedApplicationAppliesWithoutWaiting) {
  aim(Target::listed);
  typer->apply(repeated("abc ", 15));
  desk.keys->events.clear();
  bool done = false;
  auto finish = [](std::shared_ptr<LiveTyper> t, bool* flag) -> Task<> {
    co_await t->replace("Totally\nother words");
    *flag = true;
  };
  spawn(finish(typer, &done));
  // The clock is not advanced, so finishing here proves that no delay was awaited.
  loop.runUntilIdle();
  EXPECT_TRUE(done);
  EXPECT_EQ(desk.keys->downs(Keyboard::Key::v), 0u);
  expectShows("Totally other words");
}

TEST_F(LiveTyperTest, ReplaceWaitsForARunningCorrection) {
  aim(Target::unlisted);
  typer->apply("see you");
  // Set by hand with no correction running, so the flag stays up until the test clears it.
  typer->fixing = true;
  bool done = false;
  auto finish = [](std::shared_ptr<LiveTyper> t, bool* flag) -> Task<> {
    co_await t->replace("see you soon");
    *flag = true;
  };
  spawn(finish(typer, &done));
  // Five seconds do not help: replace waits for the flag and has no time limit within that span.
  // The single key-down on `a` is the first apply sending "see you".
  loop.advance(5);
  EXPECT_FALSE(done);
  EXPECT_EQ(desk.keys->downs(Keyboard::Key::a), 1u);

  typer->fixing = false;
  // The settle delay starts only once the correction is over, so 0.1 seconds later there is still
  // no typing.
  loop.advance(0.1);
  EXPECT_FALSE(done);
  EXPECT_EQ(desk.keys->downs(Keyboard::Key::a), 1u);
  loop.advance(LiveTyper::settleDelay);
  EXPECT_TRUE(done);
  expectShows("see you soon");
}

TEST_F(LiveTyperTest, RewriteTypesShortTextsAndSwapsOrPastesLongOnes) {
  struct Case {
    Target target;
    size_t length;
    bool viaAccessibility;
    bool pasted;
  };
  // The limit is on the length of the final text: 39 characters are typed, 40 are swapped or
  // pasted. The live text is 40 characters in each case, and swapping it whole is too costly for
  // hunks.
  const std::vector<Case> cases = {
      {Target::unlisted, 39, false, false},
      {Target::unlisted, 40, false, true},
      {Target::listed, 39, false, false},
      {Target::listed, 40, true, false},
      {Target::listedRefusingWrites, 39, false, false},
      {Target::listedRefusingWrites, 40, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.target)) + " " + std::to_string(c.length));
    desk = FakeDesktop();
    desk.field->setText(std::string(before) + std::string(after));
    desk.field->placeCaret(static_cast<int64_t>(text::utf16Length(before)));
    typer = std::make_shared<LiveTyper>(desk.keys, desk.accessibility, desk.pasteboard);
    aim(c.target);
    const std::string live = repeated("abc ", 10);
    typer->apply(live);
    desk.keys->events.clear();

    // Nothing in common with the live words, one line break, `length` characters in all.
    std::string final = "Z\n" + std::string(c.length - 2, 'y');
    // What the field shows when the text is typed: the line break becomes a space.
    const std::string flat = "Z " + std::string(c.length - 2, 'y');
    run(typer->rewrite(final));
    EXPECT_EQ(desk.keys->downs(Keyboard::Key::v), c.pasted ? 1u : 0u);
    EXPECT_EQ(desk.keys->downs(Keyboard::Key::backspace),
              c.viaAccessibility ? 0u : text::graphemeCount(live));
    // Only a paste or the accessibility swap keeps the line break.
    expectShows(c.pasted || c.viaAccessibility ? final : flat);
    EXPECT_EQ(typer->typed, "");
  }
}

TEST_F(LiveTyperTest, RewriteOfAModestChangeEditsInPlace) {
  aim(Target::listedRefusingWrites);
  typer->apply("please send the report to Anna by Friday afternoon");
  desk.keys->events.clear();
  // The new text has 51 characters, over the paste limit of 40, but its two hunks cost only 3, and
  // a cheap correction comes first. The full stop is typed at the end, and from there 50 steps
  // left reach the place behind the first letter.
  run(typer->rewrite("Please send the report to Anna by Friday afternoon."));
  EXPECT_EQ(desk.keys->downs(Keyboard::Key::v), 0u);
  // From the end of the new full stop back to the first letter.
  EXPECT_EQ(desk.keys->downs(Keyboard::Key::left), 50u);
  expectShows("Please send the report to Anna by Friday afternoon.");
}

TEST_F(LiveTyperTest, WorkOfATyperThatIsGoneIsDropped) {
  aim(Target::listedRefusingWrites);
  typer->apply("I like cats");
  typer->apply("I love cats");
  // Two pieces of work are now open: the correction that the second apply put off, and this task,
  // which has not been spawned.
  Task<> pending = typer->replace("I love cats.");
  // Drops the last reference the test holds. Neither piece of work may keep the typer alive or
  // send keys for it, so the field keeps the uncorrected word.
  typer.reset();
  desk.keys->events.clear();
  spawn(std::move(pending));
  loop.runAll();
  EXPECT_TRUE(desk.keys->events.empty());
  EXPECT_EQ(desk.field->text(), "Notes: I like cats (end)");
}

}  // namespace
}  // namespace qv
