/*
 * Turns an RTF document into plain UTF-8 text of limited length. `plainText` runs a parser once
 * over the input; it keeps a stack of groups, so that hiding, font and fallback count end with the
 * group that set them. Text reaches the output by two routes: characters known as Unicode are
 * appended directly, while code-page bytes are gathered first and converted through iconv in one
 * run. Both routes go through `flush`, which keeps the output in document order. Input that does
 * not start as RTF, or nests too deeply, gives no result, while a document cut short gives the
 * text read so far.
 */
#include "platform/linux/RtfText.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>
#include <vector>

namespace qv::rtf {

namespace {

// Groups nested deeper than this are not a document anyone wrote.
constexpr size_t kMaxDepth = 1000;
// Holds until the document names a page with `ansicpg`, `mac`, `pc` or `pca`.
constexpr int kDefaultCodePage = 1252;

// Groups whose content is never text to read: tables, metadata, pictures, hidden parts, and the
// instructions of fields (their results stay).
// clang-format off
constexpr std::string_view kHidden[] = {
    "colortbl", "stylesheet", "info", "pict", "object", "objdata", "header", "headerl", "headerr",
    "headerf", "footer", "footerl", "footerr", "footerf", "footnote", "fldinst", "listtable",
    "listoverridetable", "revtbl", "rsidtbl", "xmlnstbl", "themedata", "colorschememapping", "datastore",
    "latentstyles", "generator", "pntext", "pntxta", "pntxtb", "listtext", "bkmkstart", "bkmkend",
    "nonshppict", "sp", "shprslt", "filetbl", "userprops", "docvar", "xe", "tc"};
// clang-format on

// Windows character sets of fonts, as code pages.
int codePageOfCharset(int charset) {
  switch (charset) {
    case 77:
      return 10000;
    case 128:
      return 932;
    case 129:
      return 949;
    case 134:
      return 936;
    case 136:
      return 950;
    case 161:
      return 1253;
    case 162:
      return 1254;
    case 163:
      return 1258;
    case 177:
      return 1255;
    case 178:
      return 1256;
    case 186:
      return 1257;
    case 204:
      return 1251;
    case 222:
      return 874;
    case 238:
      return 1250;
    default:
      return 0;  // the document's own code page
  }
}

// Surrogates and values past 0x10FFFF become U+FFFD, so the output stays valid UTF-8. For example
// 0x20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Code-page bytes to UTF-8 through iconv; a code page iconv lacks reads as Latin-1.
class Decoder {
 public:
  ~Decoder() {
    // Failed opens are kept in the map as well, and they must not be closed.
    for (auto& [page, cd] : open_)
      if (cd != invalid()) iconv_close(cd);
  }

  void decode(std::string_view bytes, int codePage, std::string& out) {
    iconv_t cd = converter(codePage);
    if (cd == invalid()) {
      // The cast to unsigned matters: where `char` is signed, 0xE9 would widen to a huge value and
      // come out as U+FFFD instead of U+00E9.
      for (char b : bytes) appendUtf8(out, static_cast<unsigned char>(b));
      return;
    }
    // Converters are reused between calls, so each run starts from the initial shift state.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    while (inLeft > 0) {
      char buffer[256];
      char* to = buffer;
      size_t toLeft = sizeof buffer;
      const size_t done = iconv(cd, &in, &inLeft, &to, &toLeft);
      out.append(buffer, static_cast<size_t>(to - buffer));
      // E2BIG only means that `buffer` is full: `in` and `inLeft` have already moved past what was
      // converted, and the next pass goes on from there.
      if (done == static_cast<size_t>(-1) && errno != E2BIG) {
        // A byte the code page does not define, or a sequence cut short. What came before it
        // stays, then the replacement.
        drain(cd, out);
        appendUtf8(out, 0xFFFD);
        // Stepping over one byte guarantees progress; without it the same byte would be refused
        // forever.
        ++in;
        --inLeft;
      }
    }
    drain(cd, out);
  }

 private:
  static iconv_t invalid() { return reinterpret_cast<iconv_t>(-1); }

  // Code pages with combining marks (1255, 1258) hold a base letter back until they know whether
  // a mark follows; the end of the bytes is where it must come out. Leaves the converter in its
  // initial state.
  static void drain(iconv_t cd, std::string& out) {
    char buffer[64];
    char* to = buffer;
    size_t toLeft = sizeof buffer;
    // A null input with a real output buffer makes iconv write out what it still holds back.
    iconv(cd, nullptr, nullptr, &to, &toLeft);
    out.append(buffer, static_cast<size_t>(to - buffer));
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }

  iconv_t converter(int codePage) {
    auto it = open_.find(codePage);
    if (it != open_.end()) return it->second;
    const std::string name = codePage == 10000 ? "MACINTOSH"
                             : codePage == 950 ? "BIG5"
                                               : "CP" + std::to_string(codePage);
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    // A failed open is remembered too, so a page iconv lacks is tried once and then goes straight
    // to the Latin-1 path.
    open_[codePage] = cd;
    return cd;
  }

  std::map<int, iconv_t> open_;
};

// Good for one `run`, which moves the output away. It holds only a view of the input, so the
// caller's text must outlive it.
class Parser {
 public:
  Parser(std::string_view rtf, size_t maxText) : in_(rtf), max_(maxText) {}

  std::optional<std::string> run() {
    size_t start = 0;
    while (start < in_.size() &&
           (in_[start] == ' ' || in_[start] == '\r' || in_[start] == '\n' || in_[start] == '\t'))
      ++start;
    if (in_.substr(start, 5) != "{\\rtf") return std::nullopt;
    at_ = start;
    while (at_ < in_.size() && !full()) {
      const char c = in_[at_];
      if (c == '{') {
        ++at_;
        // Flushed before the stack changes, because a waiting surrogate is kept or dropped by the
        // `hidden` state of the group it was written in.
        flush();
        // Fallback characters do not reach across a brace, so a count left over must not swallow
        // text of the next group.
        skipLeft_ = 0;
        if (groups_.size() >= kMaxDepth) return std::nullopt;
        // The new group starts as a copy of its parent, so everything nested in a hidden group is
        // hidden too, and the closing brace restores the old state by popping.
        Group inner = groups_.empty() ? Group{} : groups_.back();
        groups_.push_back(inner);
        groupStart_ = true;
      } else if (c == '}') {
        ++at_;
        flush();
        skipLeft_ = 0;
        if (groups_.empty()) break;
        groups_.pop_back();
        if (groups_.empty()) break;  // the document's own group has ended
        groupStart_ = false;
      } else if (c == '\\') {
        controlWord();
        groupStart_ = false;
      } else if (c == '\r' || c == '\n') {
        // Bare line ends are only layout of the source: they are not text, do not use up the
        // fallback count and leave `groupStart_` as it is.
        ++at_;
      } else {
        ++at_;
        groupStart_ = false;
        if (skipFallback()) continue;
        if (c == '\t') {
          text("\t");
        } else if (static_cast<unsigned char>(c) >= 0x80) {
          byte(c);
        } else if (static_cast<unsigned char>(c) >= 0x20) {
          text(std::string_view(&c, 1));
        }
      }
    }
    flush();
    if (out_.size() > max_) {
      // The loop stops only after the limit is passed, so the cut may fall inside a character.
      // Backing up over continuation bytes finds its start: with a limit of 4, "abc" and a
      // three-byte character (6 bytes) is cut back to "abc".
      size_t keep = max_;
      while (keep > 0 && (static_cast<unsigned char>(out_[keep]) & 0xC0) == 0x80) --keep;
      out_.resize(keep);
    }
    return std::move(out_);
  }

 private:
  struct Group {
    bool hidden = false;
    bool fontTable = false;
    int uc = 1;
    int font = -1;
  };

  bool full() const { return out_.size() > max_; }
  // Font table groups count as hidden so that font names do not show up as text, but their control
  // words are still read.
  bool hidden() const { return groups_.empty() || groups_.back().hidden || groups_.back().fontTable; }

  int codePage() const {
    if (!groups_.empty()) {
      // A font without an entry, or with page 0, uses the document's own page.
      auto it = fontPages_.find(groups_.back().font);
      if (it != fontPages_.end() && it->second != 0) return it->second;
    }
    return codePage_;
  }

  // Characters written after \uN for readers that cannot read it are passed over.
  bool skipFallback() {
    if (skipLeft_ == 0) return false;
    --skipLeft_;
    return true;
  }

  void text(std::string_view s) {
    flush();
    if (!hidden()) out_.append(s);
  }

  void character(char32_t c) {
    flush();
    if (!hidden()) appendUtf8(out_, c);
  }

  void byte(char b) {
    if (hidden()) return;
    // One run is decoded with one page, so a change of page ends the run gathered so far.
    if (!pending_.empty() && pendingPage_ != codePage()) flush();
    pendingPage_ = codePage();
    pending_.push_back(b);
  }

  // Bytes of a code page are gathered so that double-byte characters decode whole.
  void flush() {
    // A high surrogate still waiting here never got its other half; `appendUtf8` writes it as
    // U+FFFD.
    if (high_ != 0) {
      const char32_t lone = high_;
      high_ = 0;
      if (!hidden()) appendUtf8(out_, lone);
    }
    if (pending_.empty()) return;
    // No check for `hidden` is needed, since `byte` gathers nothing in a hidden group.
    decoder_.decode(pending_, pendingPage_, out_);
    pending_.clear();
  }

  void unicode(long value) {
    // RTF writes UTF-16 units as signed 16-bit numbers, so -10179 stands for 55357, which is
    // 0xD83D.
    auto unit = static_cast<char32_t>(value < 0 ? value + 65536 : value) & 0xFFFF;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      flush();
      high_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF && high_ != 0) {
      // With 0xD83D waiting and 0xDE00 arriving, this is 0x10000 + 0xF400 + 0x200 = 0x1F600.
      // `high_` is cleared first, or the flush in `character` would write it as a lone half.
      const char32_t c = 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00);
      high_ = 0;
      character(c);
      return;
    }
    character(unit);
  }

  void controlWord() {
    ++at_;  // the backslash
    if (at_ >= in_.size()) return;
    const char first = in_[at_];
    if (!isLetter(first)) {
      ++at_;
      controlSymbol(first);
      return;
    }
    const size_t nameStart = at_;
    while (at_ < in_.size() && isLetter(in_[at_]) && at_ - nameStart < 32) ++at_;
    const std::string_view name = in_.substr(nameStart, at_ - nameStart);
    std::optional<long> parameter;
    bool negative = false;
    if (at_ < in_.size() && in_[at_] == '-') {
      negative = true;
      ++at_;
    }
    long value = 0;
    size_t digits = 0;
    while (at_ < in_.size() && in_[at_] >= '0' && in_[at_] <= '9' && digits < 10) {
      value = value * 10 + (in_[at_] - '0');
      ++at_;
      ++digits;
    }
    if (digits > 0) parameter = negative ? -value : value;
    // One space after a control word belongs to the word; a second one is text.
    if (at_ < in_.size() && in_[at_] == ' ') ++at_;
    word(name, parameter);
  }

  static bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  void controlSymbol(char symbol) {
    if (symbol == '*') {
      // Marks a destination that readers may ignore if they don't know it. The whole group is
      // hidden, whatever word follows.
      if (groupStart_ && !groups_.empty()) groups_.back().hidden = true;
      return;
    }
    if (symbol == '\'') {
      const int hi = at_ < in_.size() ? hex(in_[at_]) : -1;
      const int lo = at_ + 1 < in_.size() ? hex(in_[at_ + 1]) : -1;
      if (hi < 0 || lo < 0) return;
      at_ += 2;
      // The escape counts as one fallback character, so it is passed over only after both digits
      // are consumed.
      if (skipFallback()) return;
      byte(static_cast<char>(hi * 16 + lo));
      return;
    }
    if (skipFallback()) return;
    switch (symbol) {
      case '\\':
      case '{':
      case '}':
        text(std::string_view(&symbol, 1));
        break;
      case '~':
        character(0x00A0);
        break;
      case '_':
        character(0x2011);
        break;
      case '\r':
      case '\n':
        text("\n");
        break;  // an escaped line end is a paragraph mark
      default:
        break;  // \- (optional hyphen), \: and the like
    }
  }

  void word(std::string_view name, std::optional<long> parameter) {
    // These names count only as the first thing in a group; elsewhere they fall through to the
    // words below.
    if (groupStart_ && !groups_.empty()) {
      if (name == "fonttbl") groups_.back().fontTable = true;
      for (std::string_view h : kHidden)
        if (name == h) groups_.back().hidden = true;
    }
    if (name == "bin") {
      // Raw bytes follow; they are never text.
      const size_t n = parameter && *parameter > 0 ? static_cast<size_t>(*parameter) : 0;
      // Comparing with what is left, rather than adding first, keeps a huge count from wrapping
      // `at_`. The jump comes before any fallback check because the raw bytes may contain braces
      // or backslashes.
      at_ = n > in_.size() - at_ ? in_.size() : at_ + n;
      return;
    }
    if (name == "u" && parameter) {
      if (skipFallback()) return;
      unicode(*parameter);
      skipLeft_ = groups_.empty() ? 1 : static_cast<size_t>(std::max(0, groups_.back().uc));
      return;
    }
    if (skipFallback()) return;
    if (groups_.empty()) return;
    Group& group = groups_.back();
    if (name == "uc" && parameter)
      group.uc = static_cast<int>(std::min(*parameter, 10L));
    else if (name == "ansicpg" && parameter)
      codePage_ = static_cast<int>(*parameter);
    else if (name == "mac")
      codePage_ = 10000;
    else if (name == "pc")
      codePage_ = 437;
    else if (name == "pca")
      codePage_ = 850;
    else if (name == "f" && parameter) {
      // Inside the font table `f` names the entry being defined; in the text it selects a font for
      // the rest of the group.
      if (group.fontTable) {
        defining_ = static_cast<int>(*parameter);
      } else {
        flush();
        group.font = static_cast<int>(*parameter);
      }
    } else if (name == "fcharset" && parameter && group.fontTable) {
      // With charset 204 on font 0 the entry becomes 1251, and bytes written under that font are
      // decoded as Cyrillic. A later `cpg` for the same font replaces it.
      fontPages_[defining_] = codePageOfCharset(static_cast<int>(*parameter));
    } else if (name == "cpg" && parameter && group.fontTable) {
      fontPages_[defining_] = static_cast<int>(*parameter);
    } else if (name == "par" || name == "line" || name == "sect" || name == "page" || name == "row") {
      text("\n");
    } else if (name == "tab" || name == "cell" || name == "nestcell") {
      text("\t");
    } else if (name == "emdash") {
      character(0x2014);
    } else if (name == "endash") {
      character(0x2013);
    } else if (name == "bullet") {
      character(0x2022);
    } else if (name == "lquote") {
      character(0x2018);
    } else if (name == "rquote") {
      character(0x2019);
    } else if (name == "ldblquote") {
      character(0x201C);
    } else if (name == "rdblquote") {
      character(0x201D);
    } else if (name == "emspace" || name == "enspace" || name == "qmspace") {
      text(" ");
    }
  }

  std::string_view in_;
  size_t max_;
  size_t at_ = 0;
  std::string out_;
  std::vector<Group> groups_;
  // True from an opening brace until the first control word, symbol or character after it.
  bool groupStart_ = false;
  size_t skipLeft_ = 0;
  int codePage_ = kDefaultCodePage;
  std::map<int, int> fontPages_;
  // The font table entry that `fcharset` and `cpg` apply to.
  int defining_ = -1;
  std::string pending_;
  int pendingPage_ = kDefaultCodePage;
  // A high surrogate waiting for its low half, or 0. Skipped fallback characters don't disturb it,
  // so a pair survives the "?" between its halves.
  char32_t high_ = 0;
  Decoder decoder_;
};

}  // namespace

// `maxText` counts UTF-8 bytes, not characters.
std::optional<std::string> plainText(std::string_view rtf, size_t maxText) {
  return Parser(rtf, maxText).run();
}

}  // namespace qv::rtf
