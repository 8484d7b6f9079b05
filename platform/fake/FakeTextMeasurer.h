#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "ports/TextMeasurer.h"
#include "support/Text.h"

namespace qv {

// A monospaced system font: every user-perceived character is `characterWidth` points wide and every
// line `lineHeight` points high at 13 points, both scaling with the size. Wrapping breaks a line at
// whichever character no longer fits (not at word boundaries): simple enough for tests to count.
// Records every question.
class FakeTextMeasurer final : public TextMeasurer {
 public:
  struct Question {
    std::string text;
    double pointSize;
    Weight weight;
  };

  struct HeightQuestion {
    std::string text;
    double width;
    double pointSize;
    Weight weight;
  };

  double characterWidth = 6.5;
  double lineHeight = 16;
  mutable std::vector<Question> asked;
  mutable std::vector<HeightQuestion> heightsAsked;

  double width(std::string_view text, double pointSize, Weight weight) const override {
    asked.push_back(Question{std::string(text), pointSize, weight});
    return static_cast<double>(text::graphemeCount(text)) * characterWidth * pointSize / 13.0;
  }

  // Each line break starts a line; each line holds as many whole characters as fit in `width`.
  double height(std::string_view text, double width, double pointSize, Weight weight) const override {
    heightsAsked.push_back(HeightQuestion{std::string(text), width, pointSize, weight});
    const double scale = pointSize / 13.0;
    const auto fits = static_cast<size_t>(std::floor(width / (characterWidth * scale)));
    const size_t perLine = std::max<size_t>(1, fits);
    size_t lines = 0;
    size_t start = 0;
    for (;;) {
      const size_t end = text.find('\n', start);
      // Past the last break `end - start` is still at least the rest of the text.
      const size_t count = text::graphemeCount(text.substr(start, end - start));
      lines += std::max<size_t>(1, (count + perLine - 1) / perLine);
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return static_cast<double>(lines) * lineHeight * scale;
  }
};

}  // namespace qv
