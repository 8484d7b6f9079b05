#pragma once

#include <string>

namespace qv {

// The identity of the running build.
class Bundle {
 public:
  virtual ~Bundle() = default;
  // The application id compiled into this build; empty when there is none.
  virtual std::string identifier() const = 0;
};

}  // namespace qv
