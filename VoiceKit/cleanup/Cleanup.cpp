/*
 * Has a service clean up or rewrite dictated text, and checks what comes back before it is used.
 * Local tests look for fillers, repeats and spoken corrections without any request. The request
 * functions choose a mode and style, then pass the pending answer to a coroutine that strips its
 * wrapping and settles the result. They differ in failure: the plain polish turns an error into no
 * result, while the app polish and the command let it reach whoever awaits them.
 */
#include "cleanup/Cleanup.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <array>
#include <exception>
#include <memory>

#include "support/Failure.h"
#include "support/Log.h"
#include "support/Text.h"

namespace qv::Cleanup {

namespace {

// The views point at string literals, so a list owns none of its text.
struct StyleList {
  std::string_view style;
  std::vector<std::string_view> prefixes;
};

// Lower-case application-id prefixes; the first list with a match decides.
const std::array<StyleList, 4>& styleLists() {
  static const std::array<StyleList, 4> lists = {{
      {"chat",
       {"com.apple.mobilesms", "com.apple.ichat", "com.tinyspeck.slackmacgap", "com.hnc.discord",
        "net.whatsapp.whatsapp", "desktop.whatsapp", "ru.keepcoder.telegram", "org.telegram.desktop",
        "com.facebook.archon", "com.microsoft.teams2", "com.microsoft.teams", "us.zoom.xos"}},
      {"email",
       {"com.apple.mail", "com.microsoft.outlook", "com.readdle.smartemail-mac", "com.superhuman.electron",
        "com.google.gmail"}},
      {"code",
       {"com.apple.dt.xcode", "com.microsoft.vscode", "com.todesktop.230313mzl4w4u92", "com.apple.terminal",
        "com.googlecode.iterm2", "dev.warp.warp-stable", "com.jetbrains", "dev.zed.zed", "com.sublimetext",
        "com.exafunction.windsurf"}},
      {"document",
       {"com.apple.notes", "com.apple.iwork.pages", "com.microsoft.word", "md.obsidian", "notion.id",
        "com.apple.textedit"}},
  }};
  return lists;
}

// Fillers and corrections that a clean-up pass removes; each padded so only whole words match.
// clang-format off
constexpr std::array<std::string_view, 19> fillerPhrases = {
    " um ", " uh ", " uhm ", " erm ", " hmm ", " you know ", " i mean ", " no wait ", " wait no ",
    " scratch that ", " i meant ", " or rather ", " no no ", " make that ", " let me rephrase ",
    " new paragraph ", " bullet point ", " next point ", " new line "};

// Entries with an apostrophe can match because normalisation keeps that character. Some phrases
// are fillers too, but words such as "actually" and "sorry" count only here.
constexpr std::array<std::string_view, 20> correctionPhrases = {
    " actually ", " i mean ", " i meant ", " no wait ", " wait no ", " no no ", " scratch that ",
    " make that ", " or rather ", " sorry ", " correction ", " let me rephrase ", " didn't mean ",
    " did not mean ", " change that ", " not that ", " i said ", " instead ", " oops ", " my bad "};
// clang-format on

template <size_t N>
bool containsAny(std::string_view text, const std::array<std::string_view, N>& phrases) {
  // A plain substring search: the spaces in the phrases are the word boundaries, so the text needs
  // a space at both ends or its first and last words are missed.
  for (std::string_view phrase : phrases)
    if (text.find(phrase) != std::string_view::npos) return true;
  return false;
}

// Patterns are compiled once; a matcher is cheap to make from one and is not shared between threads.
std::unique_ptr<icu::RegexPattern> compiled(const char16_t* pattern) {
  // A pattern that does not compile becomes null, which the helpers below take as "nothing to
  // replace" or "not found".
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexPattern> p(icu::RegexPattern::compile(icu::UnicodeString(pattern), 0, status));
  if (U_FAILURE(status)) p.reset();
  return p;
}

const icu::RegexPattern* notPlainPattern() {
  static const auto p = compiled(u"[^a-z0-9' ]");
  return p.get();
}
const icu::RegexPattern* spacesPattern() {
  static const auto p = compiled(u"\\s+");
  return p.get();
}
const icu::RegexPattern* noBetweenWordsPattern() {
  // Expects single spaces and a padded end, so it is run on collapsed text: " five no six "
  // matches, " no six " does not.
  static const auto p = compiled(u" \\w+ no \\w+ ");
  return p.get();
}

icu::UnicodeString replacedAll(const icu::RegexPattern* pattern, const icu::UnicodeString& input,
                               const icu::UnicodeString& with) {
  // Every failure returns the input unchanged, so the text is never lost to a regex error.
  if (pattern == nullptr) return input;
  UErrorCode status = U_ZERO_ERROR;
  // The matcher refers to the input instead of copying it, so it must not outlive this call.
  std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
  if (U_FAILURE(status)) return input;
  icu::UnicodeString out = m->replaceAll(with, status);
  return U_FAILURE(status) ? input : out;
}

bool found(const icu::RegexPattern* pattern, const icu::UnicodeString& input) {
  if (pattern == nullptr) return false;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(input, status));
  return U_SUCCESS(status) && m->find(status) && U_SUCCESS(status);
}

std::string toUtf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

// Lower case, with every character other than a-z, 0-9, the apostrophe and the space turned into a
// space, so phrases match whatever punctuation surrounds them.
icu::UnicodeString plainLowercase(std::string_view text) {
  // Lowercasing comes first, since the pattern would blank out capitals. "No, wait" becomes "no
  // wait" with two spaces, and a letter outside a-z, such as an accented one, also turns into a
  // space.
  const icu::UnicodeString lower = icu::UnicodeString::fromUTF8(text::lowercased(text));
  return replacedAll(notPlainPattern(), lower, icu::UnicodeString(u" "));
}

std::vector<std::string_view> spaceSeparated(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = s.find(' ', start);
    if (end == std::string_view::npos) end = s.size();
    // Runs of spaces give no empty tokens; two of those in a row would look like a repeated word.
    // The results point into the argument, which must outlive them.
    if (end > start) out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The answer without white space around it and without the "<<<" ">>>" wrapping the service may add.
std::string unmarked(std::string_view answer) {
  // The first trim brings the markers to the ends, the last removes the space they enclosed: " <<<
  // hi >>> " gives "hi". An answer of markers alone becomes empty, which callers check for.
  std::string s = text::trimmed(answer);
  if (s.starts_with("<<<")) s.erase(0, 3);
  if (s.ends_with(">>>")) s.erase(s.size() - 3);
  return text::trimmed(s);
}

std::string describe(std::exception_ptr error) {
  // Rethrowing is the way to look inside the pointer, which must not be null.
  try {
    std::rethrow_exception(error);
  } catch (const UserError& e) {
    return e.description();
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// The request and text are taken by value because the coroutine can still be suspended after the
// function that created it has returned.
Task<std::optional<std::string>> polished(Task<std::string> request, std::string text, bool finished) {
  std::exception_ptr error;
  try {
    std::string answer = co_await request;
    co_return accept(text, answer);
  } catch (...) {
    // The error is kept so that cancellation can be checked before anything is logged.
    error = std::current_exception();
  }
  // Given up on by its dictation (a live polish when the user lets go): not a failure, and its
  // aborted transfer says nothing about the network.
  if (cancelled()) co_return std::nullopt;
  speedLog("%{public}s polish failed: %{public}s", finished ? "final" : "live", describe(error));
  co_return std::nullopt;
}

// Falls back to the original text when the answer is empty or too long: 100 characters allow up to
// 2 * 100 + 120 = 320. An error from the request is not caught here.
Task<std::string> polishedForApp(Task<std::string> request, std::string text) {
  const std::string answer = unmarked(co_await request);
  // A rewrite may grow, but not into something else entirely.
  if (!answer.empty() && text::graphemeCount(answer) <= 2 * text::graphemeCount(text) + 120) co_return answer;
  co_return text;
}

Task<std::string> commanded(Task<std::string> request) {
  std::string answer = unmarked(co_await request);
  // Here an empty answer is an error, with no fallback to the selected text, and the length is not
  // limited.
  if (answer.empty()) throw QuorvaneAccount::Failure("quorVane sent back nothing for that.");
  co_return answer;
}

}  // namespace

std::string style(const std::optional<std::string>& bundleID) {
  // A missing id becomes an empty string, which no prefix matches, so it ends up as "general".
  const std::string id = bundleID ? text::lowercased(*bundleID) : std::string();
  for (const StyleList& list : styleLists()) {
    for (std::string_view prefix : list.prefixes)
      if (id.starts_with(prefix)) return std::string(list.style);
  }
  return "general";
}

// Four words is the shortest text that qualifies.
bool needsModel(std::string_view text) { return text::wordCount(text) > 3; }

bool worthIt(std::string_view text) {
  if (!needsModel(text)) return false;
  const std::string normal = " " + toUtf8(plainLowercase(text)) + " ";
  if (containsAny(normal, fillerPhrases)) return true;
  const std::vector<std::string_view> tokens = spaceSeparated(normal);
  // Compares neighbours after normalisation, so "The the" and "very, very" both count as repeats.
  // Writing i + 1 on the left avoids wrapping below zero when there are no tokens.
  for (size_t i = 0; i + 1 < tokens.size(); ++i)
    if (tokens[i] == tokens[i + 1]) return true;
  // A long run of words without any punctuation is a transcript nobody has shaped yet.
  if (tokens.size() > 25) return text.find_first_of(".,?!") == std::string_view::npos;
  return false;
}

bool hasCorrectionWords(std::string_view text) {
  // Collapsing is what lets "no, wait" match: comma and space become two spaces, then one, as the
  // phrase list expects.
  const icu::UnicodeString collapsed =
      replacedAll(spacesPattern(), plainLowercase(text), icu::UnicodeString(u" "));
  const icu::UnicodeString padded = icu::UnicodeString(u" ") + collapsed + icu::UnicodeString(u" ");
  if (containsAny(toUtf8(padded), correctionPhrases)) return true;
  // "five no six": a word corrected on the spot.
  return found(noBetweenWordsPattern(), padded) && padded.indexOf(icu::UnicodeString(u" no ")) >= 0;
}

std::string accept(std::string_view raw, std::string_view cleaned) {
  // Lengths are counted in graphemes, and the product is halved last, rounding down: 15 spoken
  // characters allow 45 / 2 + 40 = 62. An empty or longer answer gives back the raw text.
  const std::string answer = unmarked(cleaned);
  // Much longer than what was said means the model answered or added to it instead of cleaning.
  if (!answer.empty() && text::graphemeCount(answer) <= 3 * text::graphemeCount(raw) / 2 + 40) return answer;
  return std::string(raw);
}

Task<std::optional<std::string>> polish(std::string text, std::vector<std::string> words, bool finished,
                                        QuorvaneAccount& account) {
  // The request is made in its own statement, before the text is moved. Inside one call the order
  // of the arguments is not fixed, and the text could be gone before the request reads it.
  Task<std::string> request =
      account.voiceClean(text, finished ? "finished" : "live", "general", std::move(words), std::nullopt);
  return polished(std::move(request), std::move(text), finished);
}

Task<std::string> polishForApp(std::string text, std::optional<std::string> bundleID,
                               std::vector<std::string> words, QuorvaneAccount& account) {
  // Unlike the plain polish, this one passes the style of the target application.
  Task<std::string> request =
      account.voiceClean(text, "polish", style(bundleID), std::move(words), std::nullopt);
  return polishedForApp(std::move(request), std::move(text));
}

Task<std::string> command(WingCommand cmd, std::optional<std::string> bundleID,
                          std::vector<std::string> words, QuorvaneAccount& account) {
  // The text to work on and the spoken instruction travel as separate arguments; the two polishes
  // pass no instruction.
  Task<std::string> request = account.voiceClean(cmd.text, "command", style(bundleID), std::move(words),
                                                 std::optional<std::string>(cmd.instruction));
  return commanded(std::move(request));
}

}  // namespace qv::Cleanup
