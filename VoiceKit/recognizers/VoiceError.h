#pragma once

#include <string>

#include "support/Failure.h"

namespace qv {

// A speech recognizer's failure, as the user sees it.
class VoiceError : public UserError {
 public:
  explicit VoiceError(std::string message) : UserError(std::move(message)) {}
  const std::string& message() const { return description(); }
};

}  // namespace qv
