#pragma once

#include "ports/TextMeasurer.h"

namespace qv {

// Measures text with Qt in the fonts the views draw with (QtStyle::font). Main thread only.
class QtTextMeasurer final : public TextMeasurer {
 public:
  double width(std::string_view text, double pointSize, Weight weight) const override;
  double height(std::string_view text, double width, double pointSize, Weight weight) const override;
};

}  // namespace qv
