#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qv {

// A dictation split at the wing key: the words spoken before it, and what to do with them.
struct WingCommand {
  // The words before the key, joined by single spaces.
  std::string text;
  // The words after it; empty when nothing was said after the key.
  std::string instruction;
  // Carried along for the caller; nothing here reads it.
  bool closed = false;

  // Splits `transcript` after its first `at` words (all of them when it has fewer). Both sides lose
  // white space and the joining punctuation ",;:-–—" at their ends.
  static WingCommand marked(std::string_view transcript, size_t at, bool closed);

  bool operator==(const WingCommand&) const = default;
};

}  // namespace qv
