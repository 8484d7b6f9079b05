/*
 * Pins down how the text helpers treat UTF-8 strings: splitting into user-perceived characters and
 * words, trimming, case mapping, and conversion to and from UTF-16 and UTF-32. Three parameterised
 * fixtures read their cases from tables of hand-written expectations, while the other tests list
 * their inputs inline. The malformed-input tests run bad bytes through the same functions and take
 * the result for the sanitised text as the expected value, so they lean on the other tests to
 * prove that clean text is handled correctly. The tests share nothing but string constants and can
 * run in any order.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/Text.h"

namespace qv::text {
namespace {

using Strings = std::vector<std::string>;

// Family of four joined with ZWJ: one user-perceived character built from seven code points.
const std::string kFamily = "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";
// A flag is two regional indicator code points, and nothing in the bytes marks which one begins a
// pair. A run of flags can therefore be split correctly only by counting from where the run
// starts.
const std::string kFrance = "\U0001F1EB\U0001F1F7";
const std::string kGermany = "\U0001F1E9\U0001F1EA";
const std::string kItaly = "\U0001F1EE\U0001F1F9";
const std::string kThumbMedium = "\U0001F44D\U0001F3FD";
// Three bytes, and not equal to the single code point U+00E9. Comparisons here are by bytes, so a
// helper that normalised its output would fail wherever this constant is expected.
const std::string kEAcute = "e\u0301";                 // decomposed
const std::string kHangulJamo = "\u1100\u1161\u11A8";  // one syllable from three conjoining jamo

// One row of the table. Joining `clusters` in order must give back `text`, because the prefix and
// suffix test builds its expectations from them.
struct ClusterCase {
  const char* name;
  std::string text;
  Strings clusters;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of the type. Without it a failure would dump the raw bytes of the struct.
void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

class GraphemeTest : public testing::TestWithParam<ClusterCase> {};

TEST_P(GraphemeTest, SplitsAndCounts) {
  const ClusterCase& c = GetParam();
  EXPECT_EQ(graphemes(c.text), c.clusters);
  // The count is checked apart from the split, so the two functions cannot drift apart on the same
  // text.
  EXPECT_EQ(graphemeCount(c.text), c.clusters.size());
}

TEST_P(GraphemeTest, PrefixAndSuffixAgreeWithClusters) {
  const ClusterCase& c = GetParam();
  const size_t n = c.clusters.size();
  // Runs one past the number of clusters, so that asking for more than there is must return the
  // whole text. For "abc" k goes from 0 to 4, and both 3 and 4 expect "abc".
  for (size_t k = 0; k <= n + 1; ++k) {
    std::string prefix, suffix;
    for (size_t i = 0; i < std::min(k, n); ++i) prefix += c.clusters[i];
    // Clamping k before the subtraction keeps the unsigned index from wrapping when k is n + 1.
    // With n = 3 and k = 2 the loop starts at 1 and joins the last two clusters.
    for (size_t i = n - std::min(k, n); i < n; ++i) suffix += c.clusters[i];
    EXPECT_EQ(graphemePrefix(c.text, k), prefix) << "k=" << k;
    EXPECT_EQ(graphemeSuffix(c.text, k), suffix) << "k=" << k;
  }
}

// The last argument turns each case's name into the test name suffix, so names must be unique and
// made of letters and digits. In CrLfIsOneCluster a carriage return joins a line feed only when it
// comes first: "\r\n" is one cluster, while the closing "\n\r" is two.
INSTANTIATE_TEST_SUITE_P(
    Text, GraphemeTest,
    testing::Values(ClusterCase{"Empty", "", {}}, ClusterCase{"Ascii", "abc", {"a", "b", "c"}},
                    ClusterCase{"CrLfIsOneCluster", "a\r\nb\n\r", {"a", "\r\n", "b", "\n", "\r"}},
                    ClusterCase{"CombiningAccent", kEAcute + "x" + kEAcute, {kEAcute, "x", kEAcute}},
                    ClusterCase{"StackedMarks", "a\u0301\u0323\u0308b", {"a\u0301\u0323\u0308", "b"}},
                    ClusterCase{"ZwjFamily", "a" + kFamily + "b", {"a", kFamily, "b"}},
                    // Regional indicators pair from the start; read backwards they must pair the same way.
                    ClusterCase{"ThreeFlags", kFrance + kGermany + kItaly, {kFrance, kGermany, kItaly}},
                    ClusterCase{"SkinTone", kThumbMedium + kThumbMedium, {kThumbMedium, kThumbMedium}},
                    ClusterCase{"HangulJamo", kHangulJamo + "\uD55C", {kHangulJamo, "\uD55C"}},
                    ClusterCase{"Cjk", "日本語", {"日", "本", "語"}},
                    ClusterCase{"Mixed", "Hé " + kFamily, {"H", "é", " ", kFamily}}),
    [](const testing::TestParamInfo<ClusterCase>& info) { return info.param.name; });

// Pure-ASCII text takes a shortcut; appending one non-ASCII character forces the ICU path, which must
// agree on the ASCII part.
TEST(Text, AsciiShortcutAgreesWithIcu) {
  // The line-break mixes are where a shortcut that merely counted bytes would go wrong: "\r\r\n\n"
  // is four bytes but three clusters, "\r", "\r\n" and "\n".
  for (const std::string ascii : {"", "a", "\r\n", "\r\r\n\n", "\n\r", "a\tb\x01\x7F\r\nc"}) {
    EXPECT_EQ(graphemeCount(ascii + "é"), graphemeCount(ascii) + 1) << testing::PrintToString(ascii);
    // The lambda is called on the spot to build the expected list: the shortcut's clusters for the
    // ASCII part, with the appended character as one more cluster at the end.
    EXPECT_EQ(graphemes(ascii + "é"), [&] {
      Strings v = graphemes(ascii);
      v.push_back("é");
      return v;
    }());
  }
}

// Each thread gets its own break iterator; first use may happen on several threads at once.
TEST(Text, GraphemesWorkAcrossThreads) {
  // Mixes joined emoji, a flag, a combining mark and Hangul, so the text is not pure ASCII and
  // cannot take the shortcut.
  const std::string text = kFamily + kFrance + "e\u0301 \uD55C\uAD6D\uC5B4 text";
  std::vector<Strings> results(4);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    // `t` is captured by value because the loop goes on changing it. Each thread writes just its
    // own slot and the vector is never resized meanwhile, so the results need no lock.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) results[t] = graphemes(text);
    });
  }
  // Joining comes before any result is read; it is what makes the threads' writes visible here.
  for (auto& th : threads) th.join();
  const Strings expected{kFamily,  kFrance, kEAcute, " ", "\uD55C", "\uAD6D",
                         "\uC5B4", " ",     "t",     "e", "x",      "t"};
  for (const Strings& r : results) EXPECT_EQ(r, expected);
}

TEST(Text, WhiteSpaceIsUnicodeWhiteSpace) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\v', U'\f', U'\u0085', U'\u00A0', U'\u2003', U'\u2028',
                     U'\u2029', U'\u202F', U'\u3000'}) {
    EXPECT_TRUE(isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
  // Zero-width characters such as U+200B and U+FEFF lack the Unicode White_Space property despite
  // their names. 0x110020 lies above the last code point, 0x10FFFF, and its low 16 bits are 0x20,
  // so a lookup that cut the value short would take it for a space.
  for (char32_t c : {U'a', U'\0', U'\x1F', U'\u200B', U'\u2060', U'\uFEFF', U'\uFFFD', char32_t{0x110020}}) {
    EXPECT_FALSE(isWhiteSpace(c)) << std::hex << static_cast<uint32_t>(c);
  }
}

struct WordsCase {
  const char* name;
  std::string text;
  Strings words;
};

void PrintTo(const WordsCase& c, std::ostream* os) { *os << c.name; }

class WordsTest : public testing::TestWithParam<WordsCase> {};

// Runs of white space count as one separator and those at the ends add no empty words:
// "\tone\t\ttwo\t" gives two words, not five pieces.
TEST_P(WordsTest, SplitsOnWhiteSpaceRuns) {
  const WordsCase& c = GetParam();
  EXPECT_EQ(words(c.text), c.words);
  EXPECT_EQ(wordCount(c.text), c.words.size());
}

// ZeroWidthSpaceJoins and Nbsp mark the two sides of the rule: U+200B does not separate words,
// whereas the no-break space does, although it forbids a line break.
INSTANTIATE_TEST_SUITE_P(
    Text, WordsTest,
    testing::Values(
        WordsCase{"Empty", "", {}}, WordsCase{"OnlySpace", " \t\r\n ", {}},
        WordsCase{"DoubleSpaceAndNewline", "Hello  brave\nnew world", {"Hello", "brave", "new", "world"}},
        WordsCase{"Tabs", "\tone\t\ttwo\t", {"one", "two"}},
        WordsCase{"LeadingTrailing", "  lead and trail  ", {"lead", "and", "trail"}},
        WordsCase{"Nbsp", "100\u00A0km h\u00E9", {"100", "km", "h\u00E9"}},
        WordsCase{"IdeographicSpace", "日本\u3000語", {"日本", "語"}},
        WordsCase{"LineSeparator", "a\u2028b\r\nc", {"a", "b", "c"}},
        WordsCase{"ZeroWidthSpaceJoins", "a\u200Bb", {"a\u200Bb"}},
        WordsCase{"EmojiWord", kFamily + " " + kFrance + kEAcute, {kFamily, kFrance + kEAcute}},
        // A mark on a space belongs to that space, not to the next word.
        WordsCase{"MarkOnSpace", "\u00E9 \u0301b", {"\u00E9", "b"}}),
    [](const testing::TestParamInfo<WordsCase>& info) { return info.param.name; });

// Has no name field, so the loops that use it print the input itself to show which row failed.
struct TrimCase {
  std::string in;
  std::string out;
};

TEST(Text, Trimmed) {
  for (const TrimCase& c : std::vector<TrimCase>{{" \t\n hello world \r\n", "hello world"},
                                                 {"\u00A0\u3000x y\u2029", "x y"},
                                                 {"", ""},
                                                 {" \n\t ", ""},
                                                 {"solid", "solid"},
                                                 {"\u200Bx\u200B", "\u200Bx\u200B"},
                                                 {" " + kEAcute + " ", kEAcute}}) {
    EXPECT_EQ(trimmed(c.in), c.out) << testing::PrintToString(c.in);
  }
}

// Takes horizontal space of any width, including U+00A0, U+3000 and U+2009, but stops at the first
// line break from either end. In " \r\n\t" the space and the tab go and "\r\n" stays; U+2028 and
// U+0085 also count as line breaks.
TEST(Text, TrimmedSpacesAndTabsKeepsLineBreaks) {
  for (const TrimCase& c : std::vector<TrimCase>{{" \tline\n", "line\n"},
                                                 {"\n x \n", "\n x \n"},
                                                 {" \r\n\t", "\r\n"},
                                                 {"\u00A0\u3000\u2009x\t", "x"},
                                                 {"\u2028x\u0085", "\u2028x\u0085"},
                                                 {" \t ", ""}}) {
    EXPECT_EQ(trimmedSpacesAndTabs(c.in), c.out) << testing::PrintToString(c.in);
  }
}

TEST(Text, TrimmedBySet) {
  EXPECT_EQ(trimmed("--x-y--", U"-"), "x-y");
  // Both quotation marks take two bytes in UTF-8 and share the first, 0xC2, so the set has to be
  // matched by whole code points rather than by bytes.
  EXPECT_EQ(trimmed("\u00ABquote\u00BB", U"\u00AB\u00BB"), "quote");
  EXPECT_EQ(trimmed("\u00E9 x \u00E9\u00E9", U"\u00E9 "), "x");
  EXPECT_EQ(trimmed(".,.", U".,"), "");
  EXPECT_EQ(trimmed(" x ", U""), " x ");
  // Trimming works on code points: the set can strip a trailing combining mark alone.
  EXPECT_EQ(trimmed("e\u0301", U"\u0301"), "e");
}

// Full mapping may change the length of the text and may look at neighbouring letters, so it
// cannot be done one character at a time in place.
TEST(Text, CaseMappingUsesRootLocaleFullMapping) {
  EXPECT_EQ(lowercased("\u00C0\u00C9\u00CE"), "\u00E0\u00E9\u00EE");  // ÀÉÎ
  EXPECT_EQ(lowercased("HeLLo 123"), "hello 123");
  // Capital sigma lowers to the final form at the end of a word only.
  EXPECT_EQ(lowercased("\u039F\u0394\u039F\u03A3"), "\u03BF\u03B4\u03BF\u03C2");
  // The first sigma is followed by a letter and becomes U+03C3. The last one follows a letter and
  // has just a full stop after it, which does not continue the word, so it becomes the final form
  // U+03C2.
  EXPECT_EQ(lowercased("\u03A3\u0391 \u039F\u0394\u039F\u03A3."), "\u03C3\u03B1 \u03BF\u03B4\u03BF\u03C2.");
  // A sigma standing alone has no letter before it, so it does not count as word-final.
  EXPECT_EQ(lowercased("\u03A3"), "\u03C3");
  // Root locale: dotted capital I keeps its dot as a combining mark; no Turkish rules for plain I.
  EXPECT_EQ(lowercased("\u0130I"), "i\u0307i");
  // One letter becomes two: six characters go in and seven come out.
  EXPECT_EQ(uppercased("stra\u00DFe"), "STRASSE");
  EXPECT_EQ(uppercased("\uFB01x"), "FIX");
  // The final sigma U+03C2 and the ordinary one share a single capital, U+03A3, so case mapping
  // does not round-trip.
  EXPECT_EQ(uppercased("i\u00E0\u03C2"), "I\u00C0\u03A3");
  EXPECT_EQ(uppercased(kFamily + "a"), kFamily + "A");
}

TEST(Text, Utf16WithSurrogatePairs) {
  const std::string s = "a\U0001F600\u00E9\u4E2D";
  const std::u16string expected = u"a\xD83D\xDE00\x00E9\x4E2D";
  EXPECT_EQ(toUtf16(s), expected);
  EXPECT_EQ(utf16Length(s), 5u);
  EXPECT_EQ(fromUtf16(expected), s);
  // Four emoji at two units each plus three joiners at one unit each make 11.
  EXPECT_EQ(toUtf16(kFamily).size(), 11u);
  EXPECT_EQ(utf16Length(kFamily), 11u);
  EXPECT_EQ(fromUtf16(u"\U0010FFFF"), "\U0010FFFF");
}

TEST(Text, UnpairedSurrogatesBecomeReplacement) {
  EXPECT_EQ(fromUtf16(std::u16string{0xD83D}), "\uFFFD");
  EXPECT_EQ(fromUtf16(std::u16string{0xDE00, u'a'}), "\uFFFDa");
  // A high surrogate without its partner must not swallow the unit after it: the "a" survives, and
  // the proper pair that follows still decodes to one emoji.
  EXPECT_EQ(fromUtf16(std::u16string{0xD83D, u'a', 0xD83D, 0xDE00}), "\uFFFDa\U0001F600");
  // Both halves are present but in the wrong order, so each is replaced on its own.
  EXPECT_EQ(fromUtf16(std::u16string{0xDE00, 0xD83D}), "\uFFFD\uFFFD");
}

TEST(Text, Utf32) {
  const std::string s = "x\u00E9\u4E2D\U0001F600";
  EXPECT_EQ(toUtf32(s), U"x\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(fromUtf32(toUtf32(s)), s);
  // A surrogate value and anything above 0x10FFFF are not characters, so each becomes one U+FFFD,
  // up to the largest 32-bit value.
  EXPECT_EQ(fromUtf32(std::u32string{0xD800, U'a', 0x110000, 0xFFFFFFFF}), "\uFFFDa\uFFFD\uFFFD");
}

// `sanitized` is written out by hand, with one `kR` for each byte that cannot be part of a
// well-formed sequence.
struct BadUtf8Case {
  const char* name;
  std::string bytes;
  std::string sanitized;
};

const std::string kR = "\uFFFD";

void PrintTo(const BadUtf8Case& c, std::ostream* os) { *os << c.name; }

class BadUtf8Test : public testing::TestWithParam<BadUtf8Case> {};

// The count goes by bytes, not by broken sequences: the truncated "\xE2\x82" yields two
// replacements, not one. The conversions must agree with that count, or lengths and offsets would
// differ between encodings.
TEST_P(BadUtf8Test, EachBadByteIsOneReplacement) {
  const BadUtf8Case& c = GetParam();
  EXPECT_FALSE(isValidUtf8(c.bytes));
  EXPECT_EQ(sanitizedUtf8(c.bytes), c.sanitized);
  EXPECT_TRUE(isValidUtf8(c.sanitized));
  EXPECT_EQ(toUtf32(c.bytes), toUtf32(c.sanitized));
  EXPECT_EQ(toUtf16(c.bytes), toUtf16(c.sanitized));
  EXPECT_EQ(utf16Length(c.bytes), toUtf16(c.sanitized).size());
}

// Every function must treat bad input exactly like its sanitised form and return well-formed UTF-8.
TEST_P(BadUtf8Test, EveryFunctionSeesReplacements) {
  const BadUtf8Case& c = GetParam();
  // The bad bytes are followed by U+00E9, which starts with the lead byte 0xC3. It cannot complete
  // a truncated sequence before it, so the damage must end exactly where the bad bytes do.
  const std::string in = " " + c.bytes + "\u00E9 x ";
  const std::string clean = " " + c.sanitized + "\u00E9 x ";
  auto valid = [](const std::string& s) { return isValidUtf8(s); };

  EXPECT_EQ(graphemeCount(in), graphemeCount(clean));
  EXPECT_EQ(graphemes(in), graphemes(clean));
  EXPECT_EQ(graphemePrefix(in, 2), graphemePrefix(clean, 2));
  // The last four clusters are U+00E9, a space, "x" and a space, so the suffix starts right after
  // the bad bytes.
  EXPECT_EQ(graphemeSuffix(in, 4), graphemeSuffix(clean, 4));
  EXPECT_EQ(words(in), words(clean));
  EXPECT_EQ(wordCount(in), wordCount(clean));
  EXPECT_EQ(trimmed(in), trimmed(clean));
  EXPECT_EQ(trimmedSpacesAndTabs(in), trimmedSpacesAndTabs(clean));
  // Strips the space, "x" and space at the end and the space in front, which leaves the bad bytes
  // exposed at the start of the result.
  EXPECT_EQ(trimmed(in, U" x"), trimmed(clean, U" x"));
  EXPECT_EQ(lowercased(in), lowercased(clean));
  EXPECT_EQ(uppercased(in), uppercased(clean));
  EXPECT_EQ(fromUtf16(toUtf16(in)), clean);
  EXPECT_EQ(fromUtf32(toUtf32(in)), clean);

  // Also alone and at the very end, where truncated sequences run out of bytes.
  for (const std::string& s : {c.bytes, "ab" + c.bytes}) {
    // A replacement is three bytes long, so a piece cut at an offset measured in the raw input
    // could end inside one. Checking the pieces singly shows that.
    for (const auto& g : graphemes(s)) EXPECT_TRUE(valid(g));
    EXPECT_TRUE(valid(graphemePrefix(s, 3)));
    EXPECT_TRUE(valid(graphemeSuffix(s, 1)));
    EXPECT_TRUE(valid(trimmed(s)));
    EXPECT_TRUE(valid(trimmedSpacesAndTabs(s)));
    EXPECT_TRUE(valid(lowercased(s)));
    EXPECT_TRUE(valid(uppercased(s)));
    for (const auto& w : words(s)) EXPECT_TRUE(valid(w));
  }
}

// EncodedSurrogate would decode to U+D800 and AboveMax to 0x110000, so their byte patterns look
// regular but the values are not allowed. In LeadThenLead the first 0xC3 is replaced and decoding
// resumes at the next byte, which still forms U+00E9. The letters after escapes are "z" and "q"
// because a hex digit there would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(Text, BadUtf8Test,
                         testing::Values(BadUtf8Case{"StrayFF", "\xFF", kR},
                                         BadUtf8Case{"LoneContinuation", "a\x80z", "a" + kR + "z"},
                                         BadUtf8Case{"OverlongSlash", "\xC0\xAF", kR + kR},
                                         BadUtf8Case{"OverlongThreeByte", "\xE0\x80\xAF", kR + kR + kR},
                                         BadUtf8Case{"EncodedSurrogate", "\xED\xA0\x80", kR + kR + kR},
                                         BadUtf8Case{"AboveMax", "\xF4\x90\x80\x80", kR + kR + kR + kR},
                                         BadUtf8Case{"FiveByteForm", "\xF8\x88\x80\x80\x80",
                                                     kR + kR + kR + kR + kR},
                                         BadUtf8Case{"TruncatedEuro", "\xE2\x82", kR + kR},
                                         BadUtf8Case{"TruncatedThenAscii", "\xE2\x82q", kR + kR + "q"},
                                         BadUtf8Case{"TruncatedEmoji", "\xF0\x9F\x98", kR + kR + kR},
                                         BadUtf8Case{"LeadThenLead", "\xC3\xC3\xA9", kR + "\u00E9"},
                                         BadUtf8Case{"TruncatedCombining", "e\xCC", "e" + kR}),
                         [](const testing::TestParamInfo<BadUtf8Case>& info) { return info.param.name; });

TEST(Text, ValidUtf8IsAcceptedUnchanged) {
  // U+D7FF and U+E000 are the neighbours of the surrogate range and must pass. The explicit length
  // of 10 keeps the bytes after the embedded NUL, and U+FFFD in the input is ordinary text, not a
  // sign of damage.
  for (const std::string& s :
       std::vector<std::string>{"", "plain", "\u00E9\u4E2D\U0001F600", "\uFFFD", "\U0010FFFF\uD7FF\uE000",
                                std::string("nul\0inside", 10)}) {
    EXPECT_TRUE(isValidUtf8(s)) << testing::PrintToString(s);
    EXPECT_EQ(sanitizedUtf8(s), s);
  }
}

}  // namespace
}  // namespace qv::text
