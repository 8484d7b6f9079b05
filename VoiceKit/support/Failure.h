#pragma once

#include <exception>
#include <string>

namespace qv {

// The base of every failure the user may see. `description()` is a finished
// English sentence; callers show it unchanged, never wrapped or rephrased.
class UserError : public std::exception {
 public:
  explicit UserError(std::string description) : description_(std::move(description)) {}
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string description_;
};

}  // namespace qv
