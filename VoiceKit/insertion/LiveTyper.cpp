#include "insertion/LiveTyper.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>

#include "insertion/InPlace.h"
#include "insertion/Inserter.h"
#include "insertion/Keyboard.h"
#include "support/Text.h"

namespace qv {

namespace {

// A text cut into user-perceived characters, kept as views into one well-formed copy.
class Clusters {
 public:
  explicit Clusters(std::string_view text) : text_(text::sanitizedUtf8(text)) {
    const std::vector<std::string> pieces = text::graphemes(text_);
    at_.reserve(pieces.size() + 1);
    size_t offset = 0;
    for (const std::string& piece : pieces) {
      at_.push_back(offset);
      offset += piece.size();
    }
    at_.push_back(offset);
  }

  size_t size() const { return at_.size() - 1; }
  std::string_view operator[](size_t i) const { return span(i, i + 1); }
  // Characters [from, to) as one piece of text.
  std::string_view span(size_t from, size_t to) const {
    return std::string_view(text_).substr(at_[from], at_[to] - at_[from]);
  }
  bool isSpace(size_t i) const { return (*this)[i] == " "; }

  // Token boundaries: a token starts at every non-space character that follows a space. Holds the
  // first character of each token, then size().
  std::vector<size_t> tokenStarts() const {
    std::vector<size_t> starts;
    for (size_t i = 0; i < size(); ++i) {
      if (i == 0 || (!isSpace(i) && isSpace(i - 1))) starts.push_back(i);
    }
    starts.push_back(size());
    return starts;
  }

 private:
  std::string text_;
  std::vector<size_t> at_;
};

// Lengths of the longest common subsequences of all suffix pairs of two token lists, L(i, j) for
// a[i...] and b[j...], as the walk below needs them. A table of (n+1)(m+1) counts filled cell by cell
// costs most of a millisecond at 400 tokens a side; this keeps one bit-vector row per suffix of `a`
// instead (the bit-parallel algorithm of Allison-Dix and Hyyrö over the reversed lists) and reads a
// count off a row with a few popcounts.
class SuffixLcs {
 public:
  SuffixLcs(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b, uint32_t idCount)
      : n_(a.size()),
        m_(b.size()),
        words_((b.size() + 63) / 64),
        rows_((a.size() + 1) * words_, ~uint64_t{0}) {
    // Bit k of a token's mask: the reversed `b` has that token at k.
    std::vector<uint64_t> match(static_cast<size_t>(idCount) * words_, 0);
    for (size_t k = 0; k < m_; ++k) match[b[m_ - 1 - k] * words_ + k / 64] |= uint64_t{1} << (k % 64);
    // Row k holds the last k tokens of `a` against every prefix of the reversed `b`: the common
    // subsequence with the first j of them is the number of zero bits below bit j.
    for (size_t k = 1; k <= n_; ++k) {
      // Pointer arithmetic rather than indexing: with an empty `b` the rows have no words at all.
      const uint64_t* v = rows_.data() + (k - 1) * words_;
      const uint64_t* mask = match.data() + a[n_ - k] * words_;
      uint64_t* out = rows_.data() + k * words_;
      uint64_t carry = 0;
      uint64_t borrow = 0;
      for (size_t w = 0; w < words_; ++w) {
        const uint64_t u = v[w] & mask[w];
        const uint64_t sum = v[w] + u;
        const uint64_t sumWithCarry = sum + carry;
        carry = static_cast<uint64_t>(sum < v[w]) | static_cast<uint64_t>(sumWithCarry < sum);
        const uint64_t difference = v[w] - u;
        const uint64_t differenceWithBorrow = difference - borrow;
        borrow = static_cast<uint64_t>(v[w] < u) | static_cast<uint64_t>(difference < borrow);
        out[w] = sumWithCarry | differenceWithBorrow;
      }
    }
  }

  size_t operator()(size_t i, size_t j) const {
    const uint64_t* row = rows_.data() + (n_ - i) * words_;
    const size_t length = m_ - j;
    size_t ones = 0;
    const size_t whole = length / 64;
    for (size_t w = 0; w < whole; ++w) ones += static_cast<size_t>(std::popcount(row[w]));
    if (length % 64 != 0)
      ones += static_cast<size_t>(std::popcount(row[whole] & ((uint64_t{1} << (length % 64)) - 1)));
    return length - ones;
  }

 private:
  size_t n_;
  size_t m_;
  size_t words_;
  std::vector<uint64_t> rows_;
};

// Characters both texts share from the start.
size_t commonPrefix(const Clusters& a, const Clusters& b) {
  size_t k = 0;
  while (k < a.size() && k < b.size() && a[k] == b[k]) ++k;
  return k;
}

std::string flattened(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

}  // namespace

LiveTyper::LiveTyper(std::shared_ptr<KeyPoster> keys, std::shared_ptr<Accessibility> accessibility,
                     std::shared_ptr<Pasteboard> pasteboard)
    : keys_(std::move(keys)), accessibility_(std::move(accessibility)), pasteboard_(std::move(pasteboard)) {}

std::vector<std::string> LiveTyper::tokens(std::string_view text) {
  const Clusters chars(text);
  const std::vector<size_t> starts = chars.tokenStarts();
  std::vector<std::string> out;
  out.reserve(starts.size() - 1);
  for (size_t t = 0; t + 1 < starts.size(); ++t) out.emplace_back(chars.span(starts[t], starts[t + 1]));
  return out;
}

std::optional<std::vector<LiveTyper::Hunk>> LiveTyper::hunks(std::string_view old, std::string_view now) {
  if (old == now) return std::vector<Hunk>{};
  const Clusters a(old);
  const Clusters b(now);
  const std::vector<size_t> aStarts = a.tokenStarts();
  const std::vector<size_t> bStarts = b.tokenStarts();
  const size_t n = aStarts.size() - 1;
  const size_t m = bStarts.size() - 1;
  if (n > maxTokens || m > maxTokens) return std::nullopt;

  // Tokens as small integers: equal words compare in one step, and the bit rows index them.
  std::unordered_map<std::string_view, uint32_t> ids;
  ids.reserve(n + m);
  std::vector<uint32_t> aIds(n);
  std::vector<uint32_t> bIds(m);
  for (size_t i = 0; i < n; ++i)
    aIds[i] =
        ids.try_emplace(a.span(aStarts[i], aStarts[i + 1]), static_cast<uint32_t>(ids.size())).first->second;
  for (size_t j = 0; j < m; ++j)
    bIds[j] =
        ids.try_emplace(b.span(bStarts[j], bStarts[j + 1]), static_cast<uint32_t>(ids.size())).first->second;

  const SuffixLcs L(aIds, bIds, static_cast<uint32_t>(ids.size()));

  // Raw hunks in characters: old [oldFrom, oldTo), replaced by new [newFrom, newTo). Deleted and
  // inserted tokens of one hunk are contiguous on each side, since any match closes the hunk.
  struct Raw {
    size_t oldFrom, oldTo, newFrom, newTo;
  };
  std::vector<Raw> raw;
  std::optional<Raw> open;
  auto close = [&] {
    if (open && (open->oldTo > open->oldFrom || open->newTo > open->newFrom)) raw.push_back(*open);
    open.reset();
  };
  size_t i = 0;
  size_t j = 0;
  while (true) {
    if (i < n && j < m && aIds[i] == bIds[j]) {
      close();
      ++i;
      ++j;
    } else if (i == n && j == m) {
      close();
      break;
    } else if (j == m || (i < n && L(i, j + 1) < L(i + 1, j))) {
      if (!open) open = Raw{aStarts[i], aStarts[i], bStarts[j], bStarts[j]};
      open->oldTo = aStarts[i + 1];
      ++i;
    } else {
      // A tie prefers the insertion.
      if (!open) open = Raw{aStarts[i], aStarts[i], bStarts[j], bStarts[j]};
      open->newTo = bStarts[j + 1];
      ++j;
    }
  }

  std::vector<Hunk> result;
  size_t cost = 0;
  for (Raw h : raw) {
    while (h.oldFrom < h.oldTo && h.newFrom < h.newTo && a[h.oldFrom] == b[h.newFrom]) {
      ++h.oldFrom;
      ++h.newFrom;
    }
    while (h.oldFrom < h.oldTo && h.newFrom < h.newTo && a[h.oldTo - 1] == b[h.newTo - 1]) {
      --h.oldTo;
      --h.newTo;
    }
    const size_t length = h.oldTo - h.oldFrom;
    const size_t typedLength = h.newTo - h.newFrom;
    if (length == 0 && typedLength == 0) continue;
    cost += typedLength + std::min<size_t>(length, 4);
    result.push_back(Hunk{h.oldFrom, length, std::string(b.span(h.newFrom, h.newTo))});
  }

  const size_t oldLength = a.size();
  const size_t bound = oldLength <= 44 ? 30 : 2 * oldLength / 3;
  if (result.size() > maxHunks || cost > bound) return std::nullopt;
  return result;
}

LiveTyper::Edit LiveTyper::edit(std::string_view old, std::string_view now) {
  const Clusters a(old);
  const Clusters b(now);
  const size_t k = commonPrefix(a, b);
  return Edit{a.size() - k, std::string(b.span(k, b.size()))};
}

LiveTyper::Steps LiveTyper::steps(std::string_view old, const std::vector<Hunk>& hunks) {
  const size_t oldLength = text::graphemeCount(old);
  size_t caret = oldLength;
  size_t total = oldLength;
  Steps out;
  out.moves.reserve(hunks.size());
  for (auto h = hunks.rbegin(); h != hunks.rend(); ++h) {
    const size_t end = h->start + h->length;
    const size_t typedLength = text::graphemeCount(h->text);
    out.moves.push_back(Move{caret - end, h->length, h->text});
    caret = h->start + typedLength;
    total = total + typedLength - h->length;
  }
  out.right = total - caret;
  return out;
}

void LiveTyper::apply(const std::string& next) {
  if (next == typed) return;
  if (next.starts_with(typed)) {
    Keyboard::type(std::string_view(next).substr(typed.size()), *keys_);
    typed = next;
    return;
  }
  if (!InPlace::listed(appID)) {
    retype(next);
    return;
  }
  const auto changes = hunks(typed, next);
  if (!changes) {
    retype(next);
    return;
  }
  if (InPlace::replace(typed, next, appID, *accessibility_)) {
    typed = next;
    return;
  }
  Steps plan = steps(typed, *changes);
  typed = next;
  fixing = true;
  spawn(runSteps(weak_from_this(), std::move(plan)));
}

void LiveTyper::retype(const std::string& next) {
  const Edit change = edit(typed, next);
  Keyboard::press(Keyboard::Key::backspace, change.deleteCount, *keys_);
  Keyboard::type(change.type, *keys_);
  typed = next;
}

void LiveTyper::eraseTypedAndPaste(const std::string& final) {
  Keyboard::press(Keyboard::Key::backspace, text::graphemeCount(typed), *keys_);
  (void)Inserter::insert(final, pasteboard_, *keys_);
}

Task<> LiveTyper::runSteps(std::weak_ptr<LiveTyper> weak, Steps steps) {
  auto self = weak.lock();
  if (!self) co_return;
  KeyPoster& keys = *self->keys_;
  for (const Move& move : steps.moves) {
    Keyboard::press(Keyboard::Key::left, move.left, keys);
    Keyboard::press(Keyboard::Key::backspace, move.deleteCount, keys);
    Keyboard::type(move.type, keys);
  }
  Keyboard::press(Keyboard::Key::right, steps.right, keys);
  self->fixing = false;
  if (self->waiting) {
    const std::string next = std::move(*self->waiting);
    self->waiting.reset();
    self->apply(next);
  }
}

Task<> LiveTyper::replace(std::string final) { return finish(weak_from_this(), std::move(final), false); }

Task<> LiveTyper::rewrite(std::string final) { return finish(weak_from_this(), std::move(final), true); }

Task<> LiveTyper::finish(std::weak_ptr<LiveTyper> weak, std::string final, bool rewriting) {
  // Never edit while the arrow keys of a correction are still going out.
  for (;;) {
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (!self->fixing) break;
    }
    co_await sleep(fixPollInterval);
    if (cancelled()) co_return;
  }
  const std::string flat = flattened(final);

  if (!rewriting) {
    bool settle = false;
    {
      auto self = weak.lock();
      if (!self) co_return;
      settle = !InPlace::listed(self->appID) && flat != self->typed;
    }
    if (settle) {
      co_await sleep(settleDelay);
      if (cancelled()) co_return;
    }
  }

  auto self = weak.lock();
  if (!self) co_return;
  if (!rewriting) {
    if (InPlace::listed(self->appID) || flat.starts_with(self->typed)) {
      self->apply(flat);
    } else if (edit(self->typed, flat).deleteCount > maxBackspaces) {
      self->eraseTypedAndPaste(final);
    } else {
      self->apply(flat);
    }
  } else {
    if (hunks(self->typed, flat) || text::graphemeCount(flat) < rewriteSwapLength) {
      self->apply(flat);
    } else if (!InPlace::replace(self->typed, final, self->appID, *self->accessibility_)) {
      self->eraseTypedAndPaste(final);
    }
  }
  self->typed.clear();
}

std::string LivePolish::shown(std::string_view heard) const {
  const std::vector<std::string> words = text::words(heard);
  if (covered < 1 || words.size() < covered) return std::string(heard);
  std::string rest;
  for (size_t i = covered; i < words.size(); ++i) {
    if (!rest.empty()) rest += ' ';
    rest += words[i];
  }
  return rest.empty() ? polished : polished + " " + rest;
}

void LivePolish::update(std::string_view polishedText, size_t covering) {
  polished = text::trimmed(polishedText);
  covered = polished.empty() ? 0 : covering;
}

}  // namespace qv
