/*
 * Cuts a transcript in two by word count, rejoins each half with single spaces, then trims white
 * space and joining punctuation from both ends of each.
 */
#include "cleanup/WingCommand.h"

#include <algorithm>
#include <vector>

#include "support/Text.h"

namespace qv {

namespace {

std::string joined(const std::vector<std::string>& words, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += words[i];
  }
  return out;
}

// What people say or the recognizer writes right at the key: "Anna, — make it shorter".
std::string trimmedJoint(std::string_view s) {
  // Works on code points because each dash takes several bytes in UTF-8, and a byte search could
  // cut one apart.
  const std::u32string points = text::toUtf32(s);
  auto strip = [](char32_t c) {
    return text::isWhiteSpace(c) ||
           std::u32string_view(U",;:-\u2013\u2014").find(c) != std::u32string_view::npos;
  };
  size_t begin = 0;
  size_t end = points.size();
  while (begin < end && strip(points[begin])) ++begin;
  while (end > begin && strip(points[end - 1])) --end;
  return text::fromUtf32(std::u32string_view(points).substr(begin, end - begin));
}

}  // namespace

WingCommand WingCommand::marked(std::string_view transcript, size_t at, bool closed) {
  const std::vector<std::string> words = text::words(transcript);
  // Clamping keeps both ranges valid: with `at` 9 and four words, k is 4 and the instruction is
  // empty.
  const size_t k = std::min(at, words.size());
  return WingCommand{trimmedJoint(joined(words, 0, k)), trimmedJoint(joined(words, k, words.size())), closed};
}

}  // namespace qv
