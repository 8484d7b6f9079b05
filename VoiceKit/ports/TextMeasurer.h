#pragma once

#include <string_view>

namespace qv {

// Measures text as the views draw it, so that logic can size frames before anything is drawn. Main
// thread only.
class TextMeasurer {
 public:
  enum class Weight { regular, medium, semibold, bold };

  virtual ~TextMeasurer() = default;

  // The width in points of `text` (UTF-8) on one line in the system font at `pointSize`.
  virtual double width(std::string_view text, double pointSize, Weight weight) const = 0;
  // The height in points of `text` (UTF-8) in the system font at `pointSize`, wrapped at word
  // boundaries to lines at most `width` points wide (a word longer than a line is broken), line breaks
  // kept, with the font's leading between lines. Not rounded.
  virtual double height(std::string_view text, double width, double pointSize, Weight weight) const = 0;
};

}  // namespace qv
