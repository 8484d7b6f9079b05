/*
 * Decodes, splits, trims, case-maps and converts UTF-8, repairing malformed input on the way.
 * Conversions call decodeAt directly, while the cluster, word, trim and case functions first wrap
 * their input in ValidText, so that later steps can rely on well-formed bytes. ClusterCursor then
 * walks that view by ICU rules, by an ASCII shortcut or by single code points. Its ICU iterator is
 * shared by the whole thread, so two ICU-mode cursors must not be in use on one thread at the same
 * time.
 */
#include "support/Text.h"

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <mutex>

namespace qv::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Continuation bytes have the form 10xxxxxx, so stepping back over them in well-formed text lands
// on the start of a code point.
bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes the code point at s[i] and advances i past it. A byte that does not start a well-formed
// sequence reads as U+FFFD and advances by one byte only, so the bytes after it are read afresh.
inline char32_t decodeAt(std::string_view s, size_t& i) {
  // The caller must ensure i < s.size(), as this byte is read without a check.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  // left includes b0 itself, so a sequence cut off by the end of the text fails its length test
  // before at() can read past the end.
  const size_t left = s.size() - i;
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none of
  // them is accepted as a first byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (left >= 2 && isContinuation(at(1))) {
      // For C3 9F this is 0x03 << 6 | 0x1F = 0xDF, the letter ß.
      char32_t c = (char32_t{b0} & 0x1F) << 6 | (at(1) & 0x3F);
      i += 2;
      return c;
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    // The narrowed second-byte ranges exclude overlong forms (E0) and surrogates (ED).
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left >= 3 && at(1) >= lo && at(1) <= hi && isContinuation(at(2))) {
      char32_t c = (char32_t{b0} & 0x0F) << 12 | (char32_t{at(1)} & 0x3F) << 6 | (at(2) & 0x3F);
      i += 3;
      return c;
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    // Likewise: overlong forms (F0) and values above U+10FFFF (F4).
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left >= 4 && at(1) >= lo && at(1) <= hi && isContinuation(at(2)) && isContinuation(at(3))) {
      char32_t c = (char32_t{b0} & 0x07) << 18 | (char32_t{at(1)} & 0x3F) << 12 |
                   (char32_t{at(2)} & 0x3F) << 6 | (at(3) & 0x3F);
      i += 4;
      return c;
    }
  }
  // For example, E2 82 41 reads as U+FFFD, U+FFFD and then A: the letter is not swallowed by the
  // broken sequence before it.
  ++i;
  return kReplacement;
}

bool isScalarValue(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

void appendUtf8(std::string& out, char32_t c) {
  // Substituting before the length is chosen keeps out well-formed for whatever value comes in.
  if (!isScalarValue(c)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC takes this branch and becomes E2 82 AC.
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

// When valid is false, ascii is false too, since only a byte of 0x80 or above can fail. Repaired
// text is therefore never treated as ASCII.
struct Scan {
  bool valid = true;
  bool ascii = true;
};

Scan scan(std::string_view s) {
  Scan result;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    result.ascii = false;
    const size_t start = i;
    if (decodeAt(s, i) == kReplacement && i - start != 3) {
      result.valid = false;  // A real U+FFFD is three bytes; anything shorter was a bad byte.
      return result;
    }
  }
  return result;
}

std::string repaired(std::string_view s) {
  std::string out;
  // A guess, not a limit: each bad byte grows to the three bytes of U+FFFD, so three stray bytes
  // become nine and the string reallocates.
  out.reserve(s.size() + s.size() / 2);
  size_t i = 0;
  while (i < s.size()) appendUtf8(out, decodeAt(s, i));
  return out;
}

// A view of well-formed UTF-8: the input itself when it already is, else a repaired copy. Lets the
// common valid case skip any copying.
class ValidText {
 public:
  explicit ValidText(std::string_view s) {
    const Scan sc = scan(s);
    ascii_ = sc.ascii;
    if (sc.valid) {
      // Nothing is copied here, so the caller's buffer must outlive this object.
      view_ = s;
    } else {
      repaired_ = repaired(s);
      // view_ points into repaired_, so the repair has to be stored first. Copying is deleted
      // because a copy's view_ would still point into the source object.
      view_ = repaired_;
    }
  }
  ValidText(const ValidText&) = delete;
  ValidText& operator=(const ValidText&) = delete;

  std::string_view view() const { return view_; }
  bool ascii() const { return ascii_; }

 private:
  std::string repaired_;
  std::string_view view_;
  bool ascii_ = true;
};

// Creating a character BreakIterator loads and compiles rule data; do it once per process and hand
// each thread its own clone (iterators are not thread-safe).
icu::BreakIterator* threadCharacterIterator() {
  // Guards clone() on the shared prototype, as several threads may make their first call at once.
  static std::mutex prototypeMutex;
  static const std::unique_ptr<icu::BreakIterator> prototype = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // A failure is remembered: prototype stays null for the rest of the process, and cursors fall
    // back to code points.
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  thread_local const std::unique_ptr<icu::BreakIterator> mine = []() -> std::unique_ptr<icu::BreakIterator> {
    if (!prototype) return nullptr;
    std::lock_guard lock(prototypeMutex);
    return std::unique_ptr<icu::BreakIterator>(prototype->clone());
  }();
  // The thread keeps ownership. Each setText on this iterator takes it away from the cursor that
  // used it before.
  return mine.get();
}

// Walks grapheme-cluster boundaries of well-formed UTF-8 as byte offsets. Pure-ASCII text takes a
// shortcut (there every byte is a cluster except CR LF); if ICU cannot serve, clusters degrade to
// code points rather than failing.
class ClusterCursor {
 public:
  static constexpr size_t kDone = SIZE_MAX;

  // mode_ starts as kCodePoints, so the early returns for size or ICU trouble leave a working
  // cursor. kIcu is set last, once both text and iterator are ready.
  ClusterCursor(std::string_view valid, bool ascii) : s_(valid) {
    if (ascii) {
      mode_ = Mode::kAscii;
      return;
    }
    // BreakIterator offsets are int32_t.
    if (s_.size() > static_cast<size_t>(INT32_MAX)) return;
    icu::BreakIterator* it = threadCharacterIterator();
    if (it == nullptr) return;
    UErrorCode status = U_ZERO_ERROR;
    utext_openUTF8(&text_, s_.data(), static_cast<int64_t>(s_.size()), &status);
    if (U_FAILURE(status)) return;
    // Recorded before setText, so the destructor closes text_ even when setText fails.
    textOpen_ = true;
    it->setText(&text_, status);
    if (U_FAILURE(status)) return;
    it_ = it;
    mode_ = Mode::kIcu;
  }
  ~ClusterCursor() {
    if (textOpen_) utext_close(&text_);
  }
  ClusterCursor(const ClusterCursor&) = delete;
  ClusterCursor& operator=(const ClusterCursor&) = delete;

  // first() and last() move pos_ and the ICU iterator together; next() and previous() depend on
  // both standing at the same boundary.
  size_t first() {
    pos_ = 0;
    if (mode_ == Mode::kIcu) it_->first();
    return 0;
  }
  size_t last() {
    pos_ = s_.size();
    if (mode_ == Mode::kIcu) it_->last();
    return pos_;
  }
  size_t next() {
    // Tested ahead of the switch, so the ASCII and code point branches can read at pos_ without a
    // bounds check.
    if (pos_ >= s_.size()) return kDone;
    switch (mode_) {
      case Mode::kIcu: {
        const int32_t b = it_->next();
        if (b == icu::BreakIterator::DONE) return kDone;
        pos_ = static_cast<size_t>(b);
        break;
      }
      case Mode::kAscii:
        // In "a\r\nb" the offsets returned are 1, 3 and 4.
        pos_ += (s_[pos_] == '\r' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '\n') ? 2 : 1;
        break;
      case Mode::kCodePoints:
        decodeAt(s_, pos_);
        break;
    }
    return pos_;
  }
  size_t previous() {
    if (pos_ == 0) return kDone;
    switch (mode_) {
      case Mode::kIcu: {
        const int32_t b = it_->previous();
        if (b == icu::BreakIterator::DONE) return kDone;
        pos_ = static_cast<size_t>(b);
        break;
      }
      case Mode::kAscii:
        // Mirrors next(), so both directions find the same boundaries: from offset 3 in "a\r\nb"
        // this goes to 1, not 2.
        pos_ -= (pos_ >= 2 && s_[pos_ - 1] == '\n' && s_[pos_ - 2] == '\r') ? 2 : 1;
        break;
      case Mode::kCodePoints:
        // Steps back at least one byte, then on to the lead byte. From the end of "a€" pos_ goes
        // from 4 through 3 and 2 to 1.
        do {
          --pos_;
        } while (pos_ > 0 && isContinuation(static_cast<unsigned char>(s_[pos_])));
        break;
    }
    return pos_;
  }

 private:
  enum class Mode { kIcu, kAscii, kCodePoints };

  std::string_view s_;
  Mode mode_ = Mode::kCodePoints;
  // Borrowed from the thread, not owned; null unless mode_ is kIcu.
  icu::BreakIterator* it_ = nullptr;
  UText text_ = UTEXT_INITIALIZER;
  bool textOpen_ = false;
  size_t pos_ = 0;
};

// Calls f(word) for each maximal run of clusters whose first code point is not white space.
template <typename F>
void forEachWord(std::string_view utf8, F&& f) {
  // The views passed to f may point into t, so f must copy what it keeps. Outside the ASCII path f
  // runs while the cursor is using the thread's iterator, so it must not start another cluster
  // walk.
  const ValidText t(utf8);
  const std::string_view s = t.view();
  if (t.ascii()) {
    // In ASCII only CR LF forms a multi-byte cluster, and both halves are white space.
    size_t start = 0;
    // The extra round at i == s.size() closes a word that reaches the end, and i > start drops the
    // empty runs between neighbouring spaces.
    for (size_t i = 0; i <= s.size(); ++i) {
      if (i == s.size() || isWhiteSpace(static_cast<unsigned char>(s[i]))) {
        if (i > start) f(s.substr(start, i - start));
        start = i + 1;
      }
    }
    return;
  }
  ClusterCursor cursor(s, false);
  size_t begin = cursor.first();
  // kDone means that no word is open; 0 could not, being a valid start.
  size_t wordStart = ClusterCursor::kDone;
  for (size_t end = cursor.next(); end != ClusterCursor::kDone; begin = end, end = cursor.next()) {
    size_t i = begin;
    const bool white = isWhiteSpace(decodeAt(s, i));
    if (white && wordStart != ClusterCursor::kDone) {
      f(s.substr(wordStart, begin - wordStart));
      wordStart = ClusterCursor::kDone;
    } else if (!white && wordStart == ClusterCursor::kDone) {
      wordStart = begin;
    }
  }
  if (wordStart != ClusterCursor::kDone) f(s.substr(wordStart));
}

template <typename Strip>
std::string trimmedBy(std::string_view utf8, Strip strip) {
  // strip sees code points, not clusters. Unlike words(), trimming can therefore remove a space
  // and leave the combining mark that followed it.
  const ValidText t(utf8);
  const std::string_view s = t.view();
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!strip(decodeAt(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  // Stopping at begin keeps the two scans from crossing; text that is stripped entirely ends with
  // begin == end and gives an empty string.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && isContinuation(static_cast<unsigned char>(s[start]))) --start;
    // decodeAt moves its index, so probe takes the advance and start still marks the place to cut.
    size_t probe = start;
    if (!strip(decodeAt(s, probe))) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

bool isSpaceOrTab(char32_t c) {
  return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

template <typename MapAscii, typename MapIcu>
std::string caseMapped(std::string_view utf8, MapAscii mapAscii, MapIcu mapIcu) {
  const ValidText t(utf8);
  std::string_view s = t.view();
  if (t.ascii()) {
    // ASCII case mapping keeps the length, so the copy can be edited in place without ICU.
    std::string out(s);
    for (char& c : out) c = mapAscii(c);
    return out;
  }
  std::string out;
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  // ICU takes int32_t lengths; feed oversized text in pieces cut at code point starts (context such as
  // a final sigma is lost only at those cuts).
  constexpr size_t kPiece = 1u << 30;
  while (!s.empty()) {
    // If the cut would fall on a continuation byte, n moves back to the lead byte, so no piece
    // ends inside a character.
    size_t n = std::min(s.size(), kPiece);
    while (n < s.size() && isContinuation(static_cast<unsigned char>(s[n]))) --n;
    UErrorCode status = U_ZERO_ERROR;
    mapIcu(icu::StringPiece(s.data(), static_cast<int32_t>(n)), sink, status);
    // All or nothing: pieces already mapped are dropped, and the caller gets the well-formed text
    // with its case unchanged.
    if (U_FAILURE(status)) return std::string(t.view());
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

size_t graphemeCount(std::string_view utf8) {
  const ValidText t(utf8);
  ClusterCursor cursor(t.view(), t.ascii());
  cursor.first();
  size_t n = 0;
  while (cursor.next() != ClusterCursor::kDone) ++n;
  return n;
}

std::string graphemePrefix(std::string_view utf8, size_t count) {
  const ValidText t(utf8);
  ClusterCursor cursor(t.view(), t.ascii());
  // end holds the last boundary reached, so running out of clusters leaves it at the end of the
  // text and a count of 0 leaves it at 0.
  size_t end = cursor.first();
  for (size_t i = 0; i < count; ++i) {
    const size_t b = cursor.next();
    if (b == ClusterCursor::kDone) break;
    end = b;
  }
  return std::string(t.view().substr(0, end));
}

std::string graphemeSuffix(std::string_view utf8, size_t count) {
  const ValidText t(utf8);
  ClusterCursor cursor(t.view(), t.ascii());
  // Walking back from the end means the clusters before the suffix need not be counted. A count of
  // 0 leaves start at the end and gives an empty string.
  size_t start = cursor.last();
  for (size_t i = 0; i < count; ++i) {
    const size_t b = cursor.previous();
    if (b == ClusterCursor::kDone) break;
    start = b;
  }
  return std::string(t.view().substr(start));
}

std::vector<std::string> graphemes(std::string_view utf8) {
  const ValidText t(utf8);
  const std::string_view s = t.view();
  ClusterCursor cursor(s, t.ascii());
  std::vector<std::string> out;
  size_t begin = cursor.first();
  for (size_t end = cursor.next(); end != ClusterCursor::kDone; begin = end, end = cursor.next()) {
    out.emplace_back(s.substr(begin, end - begin));
  }
  return out;
}

bool isWhiteSpace(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  // UChar32 is signed, so values past the Unicode range are turned away before the cast could make
  // one negative.
  if (c > 0x10FFFF) return false;
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::vector<std::string> words(std::string_view utf8) {
  std::vector<std::string> out;
  // Each word is copied because w may point into a buffer that is gone once forEachWord returns.
  forEachWord(utf8, [&](std::string_view w) { out.emplace_back(w); });
  return out;
}

size_t wordCount(std::string_view utf8) {
  size_t n = 0;
  forEachWord(utf8, [&](std::string_view) { ++n; });
  return n;
}

std::string trimmed(std::string_view utf8) { return trimmedBy(utf8, isWhiteSpace); }

std::string trimmedSpacesAndTabs(std::string_view utf8) { return trimmedBy(utf8, isSpaceOrTab); }

std::string trimmed(std::string_view utf8, std::u32string_view set) {
  return trimmedBy(utf8, [set](char32_t c) { return set.find(c) != std::u32string_view::npos; });
}

std::string lowercased(std::string_view utf8) {
  return caseMapped(
      utf8, [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; },
      [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& status) {
        icu::CaseMap::utf8ToLower("", 0, in, sink, nullptr, status);
      });
}

std::string uppercased(std::string_view utf8) {
  return caseMapped(
      utf8, [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; },
      [](icu::StringPiece in, icu::ByteSink& sink, UErrorCode& status) {
        icu::CaseMap::utf8ToUpper("", 0, in, sink, nullptr, status);
      });
}

std::u16string toUtf16(std::string_view utf8) {
  std::u16string out;
  // One unit per byte is enough: a four-byte sequence gives two units, a shorter one or a bad byte
  // gives one.
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const char32_t c = decodeAt(utf8, i);
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // 0xD7C0 is 0xD800 - 0x40, which takes off the 0x10000 offset after the shift. U+1F600
      // becomes 0xD83D 0xDE00.
      out.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return out;
}

std::string fromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3 / 2);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      // For D83D DE00 this is 0x10000 + 0xF400 + 0x200 = 0x1F600. The ++i then skips the low half,
      // which would otherwise be read again as unpaired.
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    }
    appendUtf8(out, c);  // A surrogate left unpaired here becomes U+FFFD.
  }
  return out;
}

size_t utf16Length(std::string_view utf8) {
  // Has to use the same 0x10000 limit as toUtf16, or offsets computed from it would not match that
  // string.
  size_t n = 0;
  size_t i = 0;
  while (i < utf8.size()) n += decodeAt(utf8, i) < 0x10000 ? 1 : 2;
  return n;
}

std::u32string toUtf32(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) out.push_back(decodeAt(utf8, i));
  return out;
}

std::string fromUtf32(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) appendUtf8(out, c);
  return out;
}

bool isValidUtf8(std::string_view s) { return scan(s).valid; }

std::string sanitizedUtf8(std::string_view s) {
  if (scan(s).valid) return std::string(s);
  return repaired(s);
}

}  // namespace qv::text
