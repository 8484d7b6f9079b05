#pragma once

#include <string_view>

namespace qv {

// Named system sounds: "Pop" when listening starts, "Tink" for a small confirmation. Playing never
// blocks and never fails loudly: a sound that cannot be played is skipped. Main thread only.
class Sounds {
 public:
  virtual ~Sounds() = default;
  virtual void play(std::string_view name) = 0;
};

}  // namespace qv
