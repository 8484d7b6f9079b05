/*
 * Cleans dictated text by rule, as a series of passes over a list of tokens. The input becomes
 * words, marks and breaks; self-corrections and stutters are then resolved on that list, and only
 * afterwards is it joined into a string whose case and ending are adjusted. Matching goes by a
 * token's key, output by its text, so typed case and punctuation survive without disturbing
 * comparisons. Each pass builds a new list or string, and the phrase tables are constant, so calls
 * share no changing state.
 */
#include "QuorvaneService/CleanRules.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <vector>

#include "support/Text.h"

namespace qv::service {

namespace {

enum class Kind { word, mark, lineBreak, paragraph };

// Marks and breaks have an empty key; breaks have an empty text too.
struct Token {
  Kind kind = Kind::word;
  std::string text;  // the word as spoken, or the punctuation mark
  std::string key;   // the word lower-cased without the punctuation around it
};

bool isEdgePunctuation(char c) {
  return c == '.' || c == ',' || c == '!' || c == '?' || c == ';' || c == ':' || c == '"' || c == '(' ||
         c == ')';
}

// Strips the edges only: "(Hello)," gives "hello" and "don't" keeps its apostrophe. A word made of
// nothing but these marks gives an empty key.
std::string keyOf(std::string_view word) {
  while (!word.empty() && isEdgePunctuation(word.front())) word.remove_prefix(1);
  while (!word.empty() && isEdgePunctuation(word.back())) word.remove_suffix(1);
  return text::lowercased(word);
}

struct Spoken {
  std::vector<std::string_view> words;
  Kind kind;
  std::string_view mark;
};
const std::vector<Spoken>& spokenPunctuation() {
  // tokenize takes the first entry that matches, so a phrase that begins with another, shorter one
  // must stand before it.
  static const std::vector<Spoken> table = {
      {{"new", "paragraph"}, Kind::paragraph, ""},
      {{"new", "line"}, Kind::lineBreak, ""},
      {{"question", "mark"}, Kind::mark, "?"},
      {{"exclamation", "mark"}, Kind::mark, "!"},
      {{"exclamation", "point"}, Kind::mark, "!"},
      {{"full", "stop"}, Kind::mark, "."},
      {{"comma"}, Kind::mark, ","},
      {{"period"}, Kind::mark, "."},
      {{"colon"}, Kind::mark, ":"},
      {{"semicolon"}, Kind::mark, ";"},
  };
  return table;
}

// Compared with keys, as are the phrases below: entries must be lower-case and without punctuation
// at their edges.
const std::vector<std::string_view> fillers = {"um", "umm", "uh", "uhh", "uhm", "erm", "er", "hmm", "mm"};

// Phrases after which the speaker says the word again, correctly.
const std::vector<std::vector<std::string_view>> replacing = {
    {"no", "wait"}, {"wait", "no"}, {"i", "meant"}, {"or", "rather"}, {"make", "that"}, {"no", "no"},
};
// Phrases that throw away the sentence said so far.
const std::vector<std::vector<std::string_view>> restarting = {{"scratch", "that"},
                                                               {"let", "me", "rephrase"}};

// Returns the phrase's length, so that the caller can both test the result and advance by it; 0
// means no match. A mark or break between the words prevents a match.
size_t matches(const std::vector<Token>& tokens, size_t at, const std::vector<std::string_view>& phrase) {
  if (at + phrase.size() > tokens.size()) return 0;
  for (size_t i = 0; i < phrase.size(); ++i)
    if (tokens[at + i].kind != Kind::word || tokens[at + i].key != phrase[i]) return 0;
  return phrase.size();
}

// Punctuation may be a token of its own or still attached to a typed word, as in "done.", so both
// forms are checked.
bool endsSentence(const Token& t) {
  if (t.kind == Kind::lineBreak || t.kind == Kind::paragraph) return true;
  if (t.kind == Kind::mark) return t.text == "." || t.text == "?" || t.text == "!";
  return !t.text.empty() && (t.text.back() == '.' || t.text.back() == '?' || t.text.back() == '!');
}

std::vector<Token> tokenize(std::string_view input) {
  std::vector<Token> words;
  for (auto& w : text::words(input)) words.push_back({Kind::word, w, keyOf(w)});
  std::vector<Token> out;
  for (size_t i = 0; i < words.size();) {
    bool spoken = false;
    for (const auto& s : spokenPunctuation()) {
      std::vector<std::string_view> phrase = s.words;
      if (size_t n = matches(words, i, phrase)) {
        // Punctuation typed on the spoken words goes with them: "comma," yields a single comma.
        out.push_back({s.kind, std::string(s.mark), ""});
        i += n;
        spoken = true;
        break;
      }
    }
    if (spoken) continue;
    // A filler goes together with its attached punctuation, so "um," leaves no comma behind.
    if (std::find(fillers.begin(), fillers.end(), words[i].key) == fillers.end()) out.push_back(words[i]);
    ++i;
  }
  return out;
}

std::vector<Token> corrected(const std::vector<Token>& tokens) {
  std::vector<Token> out;
  for (size_t i = 0; i < tokens.size();) {
    size_t n = 0;
    for (const auto& phrase : restarting)
      if ((n = matches(tokens, i, phrase))) break;
    if (n) {
      while (!out.empty() && !endsSentence(out.back())) out.pop_back();
      i += n;
      while (i < tokens.size() && tokens[i].kind == Kind::mark && tokens[i].text == ",") ++i;
      continue;
    }
    for (const auto& phrase : replacing)
      if ((n = matches(tokens, i, phrase))) break;
    // Only one word is taken back: "at five no wait six" becomes "at six". Commas before the
    // phrase go first, or they would hide that word. With nothing before it, the phrase is kept as
    // ordinary words.
    if (n && !out.empty()) {
      while (!out.empty() && out.back().kind == Kind::mark && out.back().text == ",") out.pop_back();
      if (!out.empty() && out.back().kind == Kind::word) out.pop_back();
      i += n;
      while (i < tokens.size() && tokens[i].kind == Kind::mark && tokens[i].text == ",") ++i;
      continue;
    }
    out.push_back(tokens[i]);
    ++i;
  }
  return out;
}

std::vector<Token> withoutStutters(const std::vector<Token>& tokens) {
  std::vector<Token> out;
  for (const auto& t : tokens) {
    // Words with an empty key are never merged, since equal empty keys do not mean equal text.
    if (t.kind == Kind::word && !out.empty() && out.back().kind == Kind::word && !t.key.empty() &&
        out.back().key == t.key) {
      out.back() = t;  // the later one keeps the punctuation that closes it
      continue;
    }
    out.push_back(t);
  }
  return out;
}

void dropTrailing(std::string& s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.pop_back();
}

std::string joined(const std::vector<Token>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    switch (t.kind) {
      case Kind::word: {
        if (!out.empty() && out.back() != '\n') out += ' ';
        std::string word = t.text;
        if (t.key == "i" || t.key.starts_with("i'")) {
          const size_t at = word.find_first_of("iI");
          if (at != std::string::npos) word[at] = 'I';
        }
        out += word;
        break;
      }
      case Kind::mark: {
        // A mark takes the place of a weaker one just before it, typed or spoken; a period,
        // question or exclamation mark also of another one of those, and a comma, colon or
        // semicolon adds nothing after them.
        const bool stop = t.text == "." || t.text == "?" || t.text == "!";
        // Neither set contains a newline, so stripping stops at a line break and a mark never
        // moves up to the line before.
        dropTrailing(out, stop ? " ,;:.?!" : " ,;:");
        if (out.empty() || out.back() == '\n') break;  // nothing to close
        if (!stop && (out.back() == '.' || out.back() == '?' || out.back() == '!')) break;
        out += t.text;
        break;
      }
      case Kind::lineBreak:
      case Kind::paragraph:
        dropTrailing(out, " ");
        if (out.empty()) break;
        out += t.kind == Kind::paragraph ? "\n\n" : "\n";
        break;
    }
  }
  return out;
}

std::string sentenceCased(const std::string& s) {
  std::u32string u = text::toUtf32(s);
  bool start = true;
  for (auto& c : u) {
    // A digit also uses up the sentence start, so "3 apples" stays as it is, while an opening
    // quote leaves it for the letter that follows.
    if (start && u_isalpha(static_cast<UChar32>(c))) {
      c = static_cast<char32_t>(u_toupper(static_cast<UChar32>(c)));
      start = false;
    } else if (c == '.' || c == '?' || c == '!' || c == '\n') {
      start = true;
    } else if (u_isalnum(static_cast<UChar32>(c))) {
      start = false;
    }
  }
  return text::fromUtf32(u);
}

}  // namespace

std::string CleanRules::apply(std::string_view input, std::string_view mode, std::string_view style,
                              bool corrections) {
  std::vector<Token> tokens = tokenize(input);
  // Must run before the stutter pass, which would shrink the correction phrase "no no" to a single
  // "no".
  if (corrections) tokens = corrected(tokens);
  tokens = withoutStutters(tokens);
  std::string out = text::trimmed(joined(tokens));
  // Punctuation alone closes nothing: no text at all rather than a lone mark.
  if (std::all_of(out.begin(), out.end(),
                  [](char c) { return isEdgePunctuation(c) || c == ' ' || c == '\n'; }))
    return {};
  // From here on the text is not empty, because the check above returns for an empty string too;
  // the calls to back() below rely on that.
  if (style != "code") out = sentenceCased(out);
  const bool live = mode == "live";
  if (style == "chat") {
    // A chat message does not end with a period (a question or an exclamation keeps its mark).
    if (out.back() == '.' && !out.ends_with("..")) out.pop_back();
  } else if (style != "code" && !live) {
    const char last = out.back();
    // A trailing comma is replaced rather than followed by the period: "and so," ends as "and so."
    if (last != '.' && last != '?' && last != '!' && last != ':' && last != ';') {
      dropTrailing(out, ",");
      out += '.';
    }
  }
  return out;
}

}  // namespace qv::service
