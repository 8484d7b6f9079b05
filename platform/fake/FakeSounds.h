#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ports/Sounds.h"

namespace qv {

// Remembers the name of every sound played, in order.
class FakeSounds final : public Sounds {
 public:
  std::vector<std::string> played;
  void play(std::string_view name) override { played.emplace_back(name); }
};

}  // namespace qv
